// The support tests' fixture: the fake panel with its support desk and a store on an origin
// of its own, a panel context settled on the panel, the services over it, a signed-in
// account and a folder for local files.
#pragma once

#include <fstream>
#include <memory>
#include <string>

#include <QTemporaryDir>

#include "client/pannel/panel_test_support.h"
#include "client/pannel/support/attachment_service.h"
#include "client/pannel/support/ticket_service.h"
#include "client/testing/fake_panel_support.h"

namespace zup::pannel::support::testsupport {

inline constexpr const char* kToken = "tok-support";

class SupportTest : public pannel::testsupport::PanelTest {
 protected:
  void SetUp() override {
    PanelTest::SetUp();
    panel_ = NewPanel();
    store_ = NewPanel();
    desk_ = std::make_unique<zup::testing::FakeSupport>(*panel_, *store_);
    panel_->addAccount(kToken, "user@example.com");
    context_ = SettledOn(*panel_);
    handler_.signOutHook = [this] { ++signOuts_; };
    handler_.clock = &clock_;
    tickets_ = std::make_unique<TicketService>(HttpService(context_), [] { return std::string("Zup/v1.0.0+7 Platform/windows"); },
                                               &handler_);
    AttachmentServiceOptions o{HttpService(context_), [] { return std::string("Zup/v1.0.0+7 Platform/windows"); }, &handler_,
                               &*overrides_, &clock_};
    attachments_ = std::make_unique<TicketAttachmentService>(std::move(o));
  }

  std::string WriteFile(const std::string& name, const std::string& bytes) {
    const std::string path = files_.path().toStdString() + "/" + name;
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
    return path;
  }

  std::unique_ptr<zup::testing::FakePanel> panel_;
  std::unique_ptr<zup::testing::FakePanel> store_;
  std::unique_ptr<zup::testing::FakeSupport> desk_;
  std::shared_ptr<PanelContext> context_;
  AuthResponseHandler handler_;
  int signOuts_ = 0;
  std::unique_ptr<TicketService> tickets_;
  std::unique_ptr<TicketAttachmentService> attachments_;
  QTemporaryDir files_;
};

}  // namespace zup::pannel::support::testsupport
