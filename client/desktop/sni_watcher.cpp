// A StatusNotifierWatcher for the tray tests: it owns org.kde.StatusNotifierWatcher on the
// session bus, says "ready", reports each item that registers ("item <service> <path>"), and
// on the line "menu" on standard input reads the last item's menu over com.canonical.dbusmenu
// and prints it as "menu <label>[x]|<label>[ ]|-|..."; "tooltip" prints its tooltip title and
// "click <label>" sends the item's clicked event.
#include <cstdio>
#include <optional>

#include <QCoreApplication>
#include <QDBusArgument>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QDBusVariant>
#include <QSocketNotifier>
#include <QTextStream>

namespace {

void say(const QString& line) {
  std::printf("%s\n", qPrintable(line));
  std::fflush(stdout);
}

class Watcher : public QObject {
  Q_OBJECT
  Q_CLASSINFO("D-Bus Interface", "org.kde.StatusNotifierWatcher")
  Q_PROPERTY(bool IsStatusNotifierHostRegistered READ hostRegistered)
  Q_PROPERTY(int ProtocolVersion READ protocolVersion)
  Q_PROPERTY(QStringList RegisteredStatusNotifierItems READ items)

 public:
  bool hostRegistered() const { return true; }
  int protocolVersion() const { return 0; }
  QStringList items() const { return items_; }
  QString service;
  QString path = "/StatusNotifierItem";

 public slots:
  void RegisterStatusNotifierItem(const QString& serviceOrPath, const QDBusMessage& message) {
    if (serviceOrPath.startsWith('/')) {
      service = message.service();
      path = serviceOrPath;
    } else {
      service = serviceOrPath;
      path = "/StatusNotifierItem";
    }
    items_ << service + path;
    say("item " + service + " " + path);
    emit StatusNotifierItemRegistered(service + path);
  }
  void RegisterStatusNotifierHost(const QString&) {}

 signals:
  void StatusNotifierItemRegistered(const QString& item);
  void StatusNotifierItemUnregistered(const QString& item);
  void StatusNotifierHostRegistered();

 private:
  QStringList items_;
};

// One layout node: (id, properties, children as variants of nodes).
void describeNode(const QDBusArgument& arg, QStringList& out, bool root, QMap<QString, int>& ids) {
  int id = 0;
  QVariantMap props;
  arg.beginStructure();
  arg >> id >> props;
  arg.beginArray();
  QList<QDBusArgument> children;
  while (!arg.atEnd()) {
    QDBusVariant child;
    arg >> child;
    children << child.variant().value<QDBusArgument>();
  }
  arg.endArray();
  arg.endStructure();
  if (!root) {
    if (props.value("visible", true).toBool()) {
      if (props.value("type").toString() == "separator") {
        out << "-";
      } else {
        QString label = props.value("label").toString().remove('&');
        ids[label] = id;
        if (props.contains("toggle-type")) label += props.value("toggle-state").toInt() == 1 ? "[x]" : "[ ]";
        if (!props.value("enabled", true).toBool()) label += "(disabled)";
        out << label;
      }
    }
  }
  for (const QDBusArgument& c : children) describeNode(c, out, false, ids);
}

// A property of the registered item; none (and an error line) when the call fails.
std::optional<QVariant> itemProperty(const Watcher& watcher, const char* name) {
  QDBusMessage get =
      QDBusMessage::createMethodCall(watcher.service, watcher.path, "org.freedesktop.DBus.Properties", "Get");
  get << QString("org.kde.StatusNotifierItem") << QString(name);
  QDBusMessage reply = QDBusConnection::sessionBus().call(get);
  if (reply.type() != QDBusMessage::ReplyMessage) {
    say("error " + reply.errorMessage());
    return std::nullopt;
  }
  return reply.arguments().at(0).value<QDBusVariant>().variant();
}

void answer(Watcher& watcher, const QString& command) {
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (command == "tooltip") {
    const auto value = itemProperty(watcher, "ToolTip");
    if (!value) return;
    // (icon name, icon pixmaps, title, text)
    const QDBusArgument tip = value->value<QDBusArgument>();
    QString icon, title, text;
    tip.beginStructure();
    tip >> icon;
    tip.beginArray();
    while (!tip.atEnd()) {
      int w = 0, h = 0;
      QByteArray bytes;
      tip.beginStructure();
      tip >> w >> h >> bytes;
      tip.endStructure();
    }
    tip.endArray();
    tip >> title >> text;
    tip.endStructure();
    say("tooltip " + title);
    return;
  }
  const auto menuPath = itemProperty(watcher, "Menu");
  if (!menuPath) return;
  const QString menu = menuPath->value<QDBusObjectPath>().path();
  QDBusMessage layout = QDBusMessage::createMethodCall(watcher.service, menu, "com.canonical.dbusmenu", "GetLayout");
  layout << 0 << -1 << QStringList();
  QDBusMessage reply = bus.call(layout);
  if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() < 2) {
    say("error " + reply.errorMessage());
    return;
  }
  QStringList out;
  QMap<QString, int> ids;
  describeNode(reply.arguments().at(1).value<QDBusArgument>(), out, true, ids);
  if (command.startsWith("click ")) {
    const QString label = command.mid(6);
    if (!ids.contains(label)) {
      say("error no item " + label);
      return;
    }
    QDBusMessage event = QDBusMessage::createMethodCall(watcher.service, menu, "com.canonical.dbusmenu", "Event");
    event << ids[label] << QString("clicked") << QVariant::fromValue(QDBusVariant(0)) << 0u;
    QDBusMessage done = bus.call(event);
    say(done.type() == QDBusMessage::ReplyMessage ? "clicked" : "error " + done.errorMessage());
    return;
  }
  say("menu " + out.join('|'));
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  Watcher watcher;
  QDBusConnection bus = QDBusConnection::sessionBus();
  if (!bus.isConnected() ||
      !bus.registerObject("/StatusNotifierWatcher", &watcher,
                          QDBusConnection::ExportAllSlots | QDBusConnection::ExportAllProperties |
                              QDBusConnection::ExportAllSignals) ||
      !bus.registerService("org.kde.StatusNotifierWatcher")) {
    say("error no session bus");
    return 1;
  }
  QSocketNotifier input(0, QSocketNotifier::Read);
  QObject::connect(&input, &QSocketNotifier::activated, &app, [&] {
    char line[256];
    if (std::fgets(line, sizeof(line), stdin) == nullptr) {
      QCoreApplication::exit(0);
      return;
    }
    answer(watcher, QString::fromLatin1(line).trimmed());
  });
  say("ready");
  return app.exec();
}

#include "sni_watcher.moc"
