/*
 * Checks the settings decisions as plain function calls, with no screen involved. Many tests run a
 * table of cases through one function and print the case's input or name on failure, so a broken
 * row can be told from the others. The rule and script tests also chain calls, feeding a written
 * line back to the reader or a first save plan into the second stage. The loopback test works on a
 * real temporary file and replaces the start and the log with recording callbacks.
 */
#include "client/views/settings/settings_logic.h"

#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "client/models/parsed_rule.h"
#include "client/models/rule.h"

namespace zup::settings {
namespace {

using enums::RuleAction;

// Covers both ways through draftFromLine: lines the parser accepts, and lines that fall back to
// the plain comma split.
TEST(SettingsRules, DraftFromLine) {
  struct Case {
    std::string line;
    RuleDraft want;
  };
  // Kinds are matched by case, so "domain" is as unknown as "FOO" and gets DOMAIN from the draft's
  // default, not from the text. The last row has no second field, which leaves content and target
  // empty.
  const Case cases[] = {
      {"DOMAIN-SUFFIX,example.com,DIRECT", {RuleAction::DOMAIN_SUFFIX, "example.com", "DIRECT", false, false}},
      {"GEOIP,CN,DIRECT,src,no-resolve", {RuleAction::GEOIP, "CN", "DIRECT", true, true}},
      {"IP-CIDR,10.0.0.0/8,REJECT,no-resolve", {RuleAction::IP_CIDR, "10.0.0.0/8", "REJECT", false, true}},
      // Commas inside the content are joined back.
      {"AND,((DOMAIN,a.com),(NETWORK,UDP)),MATCH", {RuleAction::AND, "((DOMAIN,a.com),(NETWORK,UDP))", "MATCH", false, false}},
      // An unknown kind opens on DOMAIN with the stored fields.
      {"FOO,bar.com,Proxy", {RuleAction::DOMAIN, "bar.com", "Proxy", false, false}},
      {"domain,lower.com,DIRECT", {RuleAction::DOMAIN, "lower.com", "DIRECT", false, false}},
      {"FOO", {RuleAction::DOMAIN, "", "", false, false}},
  };
  for (const auto& c : cases) EXPECT_EQ(draftFromLine(c.line), c.want) << c.line;
}

// Checks the written text first, then that reading it back gives the same draft.
TEST(SettingsRules, LineFromDraft) {
  struct Case {
    RuleDraft draft;
    std::string want;
  };
  // The GEOIP and IP_ASN rows show flags being written, and the DOMAIN row shows both being
  // dropped although they are set.
  const Case cases[] = {
      {{RuleAction::DOMAIN_SUFFIX, "example.com", "DIRECT", false, false}, "DOMAIN-SUFFIX,example.com,DIRECT"},
      // src comes before no-resolve.
      {{RuleAction::GEOIP, "CN", "DIRECT", true, true}, "GEOIP,CN,DIRECT,src,no-resolve"},
      {{RuleAction::IP_ASN, "13335", "REJECT", false, true}, "IP-ASN,13335,REJECT,no-resolve"},
      // Flags left set on a kind without parameters are not written.
      {{RuleAction::DOMAIN, "a.com", "DIRECT", true, true}, "DOMAIN,a.com,DIRECT"},
      {{RuleAction::AND, "((DOMAIN,a.com),(NETWORK,UDP))", "MATCH", false, false}, "AND,((DOMAIN,a.com),(NETWORK,UDP)),MATCH"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lineFromDraft(c.draft), c.want) << c.want;
    // What the dialog writes, it reads back (flags of parameterless kinds aside).
    RuleDraft back = draftFromLine(lineFromDraft(c.draft));
    // A kind without parameters loses its flags in the text, so they come back false. Copying them
    // from the draft lets the comparison below judge the remaining fields alone.
    if (!enums::hasParams(c.draft.action)) back.src = c.draft.src, back.noResolve = c.draft.noResolve;
    EXPECT_EQ(back, c.draft) << c.want;
  }
}

// One text goes through both checks, so each row shows where content and target differ.
TEST(SettingsRules, FieldChecks) {
  struct Case {
    std::string text;
    RuleFieldProblem content;
    RuleFieldProblem target;
  };
  // " spaced " passes both checks because blanks are neither trimmed nor refused. A line break
  // counts at the end of the text too, as "a\r" shows.
  const Case cases[] = {
      {"", RuleFieldProblem::empty, RuleFieldProblem::empty},
      {"example.com", RuleFieldProblem::none, RuleFieldProblem::none},
      {" spaced ", RuleFieldProblem::none, RuleFieldProblem::none},
      {"a\nb", RuleFieldProblem::invalid, RuleFieldProblem::invalid},
      {"a\r", RuleFieldProblem::invalid, RuleFieldProblem::invalid},
      // A comma in the content is the logical rules' syntax; in the target it splits the line.
      {"a,b", RuleFieldProblem::none, RuleFieldProblem::invalid},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ruleContentProblem(c.text), c.content) << c.text;
    EXPECT_EQ(ruleTargetProblem(c.text), c.target) << c.text;
  }
}

// Follows a rule from the draft into the stored list, where the id decides whether updateWith adds
// or replaces.
TEST(SettingsRules, AddAndEditKeepPlace) {
  const std::vector<models::Rule> start{models::Rule::value("DOMAIN,a.com,DIRECT"), models::Rule::value("DOMAIN,b.com,DIRECT")};
  // The flags are left out of the draft and take their default of false.
  const auto added = models::Rule::value(lineFromDraft({RuleAction::DOMAIN_SUFFIX, "example.com", "DIRECT"}));
  auto list = models::updateWith(start, added);
  ASSERT_EQ(list.size(), 3u);
  // A rule with a new id is expected at the front, which moves the two older ones to places 1 and
  // 2.
  EXPECT_EQ(list[0].value(), "DOMAIN-SUFFIX,example.com,DIRECT");
  // The copy keeps the id of start[1], which is how the update below finds the entry to replace.
  const auto edited = start[1].copyWith({.value = "DOMAIN,c.com,REJECT"});
  list = models::updateWith(list, edited);
  ASSERT_EQ(list.size(), 3u);
  // Place 2 is where b.com stood after the addition, so the edit neither moved the rule nor added
  // a fourth.
  EXPECT_EQ(list[2].id(), start[1].id());
  EXPECT_EQ(list[2].value(), "DOMAIN,c.com,REJECT");
}

// The target place is counted with the moved entry still in its old position, which is what most
// of these rows turn on.
TEST(SettingsRules, Reorder) {
  struct Case {
    std::size_t from, to;
    std::vector<std::string> want;
  };
  // For {0, 3}, removing "a" leaves two entries, and 3 is lowered to 2, the end. For {1, 2}, 2 is
  // lowered to 1, so "b" returns to its own place. In {5, 0} the source lies outside the list and
  // nothing changes.
  const Case cases[] = {
      {0, 3, {"b", "c", "a"}},  // the first below the third
      {2, 0, {"c", "a", "b"}},
      {1, 1, {"a", "b", "c"}},
      {1, 2, {"a", "b", "c"}},
      {5, 0, {"a", "b", "c"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reorder(std::vector<std::string>{"a", "b", "c"}, c.from, c.to), c.want) << c.from << "->" << c.to;
  }
}

// Covers switching one id on and off, and the select-all button's change between everything and
// nothing.
TEST(SettingsRules, Selection) {
  EXPECT_EQ(toggleSelected({"a"}, "a"), std::vector<std::string>{});
  EXPECT_EQ(toggleSelected({"a"}, "b"), (std::vector<std::string>{"a", "b"}));
  const std::vector<std::string> ids{"a", "b", "c"};
  EXPECT_EQ(selectAll({"a", "b", "c"}, ids), std::vector<std::string>{});
  // The same ids in another order still count as everything selected.
  EXPECT_EQ(selectAll({"c", "a", "b"}, ids), std::vector<std::string>{});
  // A partial selection grows to the full list, in the list's own order; it is not cleared.
  EXPECT_EQ(selectAll({"b"}, ids), ids);
  EXPECT_EQ(selectAll({}, ids), ids);
}

// Fixed ids let the tests tell whether a saved candidate is still the same script or a new one.
std::vector<models::Script> twoScripts() {
  return {models::Script({.id = "1", .label = "first", .content = "a"}),
          models::Script({.id = "2", .label = "second", .content = "b"})};
}

// An edited label of none stands for adding, where any existing label is a conflict.
TEST(SettingsScripts, NameProblems) {
  const auto scripts = twoScripts();
  struct Case {
    std::string name;
    std::optional<std::string> edited;
    ScriptNameProblem want;
  };
  // Labels are compared exactly, so "First" is free beside "first". The last two rows edit
  // "first": keeping that name is fine, taking "second" is not.
  const Case cases[] = {
      {"", std::nullopt, ScriptNameProblem::empty},
      {"first", std::nullopt, ScriptNameProblem::exists},
      {"First", std::nullopt, ScriptNameProblem::none},
      {"third", std::nullopt, ScriptNameProblem::none},
      {"first", "first", ScriptNameProblem::none},  // its own name
      {"second", "first", ScriptNameProblem::exists},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(scriptNameProblem(scripts, c.name, c.edited), c.want) << c.name << " / " << c.edited.value_or("-");
  }
}

// Goes through the save flow in the order the editor uses it: the first plan, then the name
// dialog's answer, then edits of an existing script.
TEST(SettingsScripts, SavePlans) {
  const auto scripts = twoScripts();
  using Step = ScriptSavePlan::Step;
  // A new script with an empty title asks for a name; a dismissed or empty answer stores nothing.
  auto plan = planScriptSave(scripts, "", std::string(kScriptTemplate), nullptr);
  EXPECT_EQ(plan.step, Step::askName);
  // The script already has its id while the name is still being asked for.
  EXPECT_FALSE(plan.candidate.id().empty());
  EXPECT_FALSE(planScriptSaveWithName(scripts, plan, std::nullopt, nullptr));
  EXPECT_FALSE(planScriptSaveWithName(scripts, plan, "", nullptr));
  auto named = planScriptSaveWithName(scripts, plan, "third", nullptr);
  // Stops the test here if there is no plan, since the next lines dereference it.
  ASSERT_TRUE(named);
  EXPECT_EQ(named->step, Step::store);
  EXPECT_EQ(named->candidate.label(), "third");
  // Naming the script must not create a second one, so the id from the first plan has to survive.
  EXPECT_EQ(named->candidate.id(), plan.candidate.id());
  EXPECT_EQ(planScriptSaveWithName(scripts, plan, "second", nullptr)->step, Step::exists);

  // Another script's name is refused; the edited script's own is allowed and keeps its id.
  EXPECT_EQ(planScriptSave(scripts, "second", "x", nullptr).step, Step::exists);
  // Editing "first" does not free the other labels: "second" still belongs to another script.
  EXPECT_EQ(planScriptSave(scripts, "second", "x", &scripts[0]).step, Step::exists);
  auto own = planScriptSave(scripts, "first", "changed", &scripts[0]);
  EXPECT_EQ(own.step, Step::store);
  // The edited script's id is kept, so storing the candidate can replace the old entry.
  EXPECT_EQ(own.candidate.id(), "1");
  EXPECT_EQ(own.candidate.content(), "changed");
}

// Pins all three answers to the question, then the starting text of a new script.
TEST(SettingsScripts, PopAnswers) {
  EXPECT_EQ(editorPopAction(true), EditorPopAction::save);
  EXPECT_EQ(editorPopAction(false), EditorPopAction::close);
  // A dismissed question keeps the editor and its text.
  EXPECT_EQ(editorPopAction(std::nullopt), EditorPopAction::keepOpen);
  // Compared character by character, so a change to the template's spacing or line breaks shows up
  // here.
  EXPECT_EQ(kScriptTemplate, "const main = (config) => {\n  return config;\n}");
}

// Three kinds of outcome are told apart: a locale to store, a stored none, and nothing to store.
TEST(SettingsLocale, Choices) {
  using Stored = std::optional<std::optional<std::string>>;
  struct Case {
    std::optional<std::string> answer;
    Stored want;
  };
  // The third row has an outer value holding an inner none, while the last two have no outer
  // value. Mixing up the two would turn a dismissal into a reset to the default language.
  const Case cases[] = {
      {"ja", Stored(std::optional<std::string>("ja"))},
      {"zh_CN", Stored(std::optional<std::string>("zh_CN"))},
      {"", Stored(std::optional<std::string>())},  // Default: no locale
      {std::nullopt, std::nullopt},                // dismissed: keep
      {"xx", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(localeForChoice(c.answer), c.want) << c.answer.value_or("<dismissed>");
  EXPECT_EQ(localeNameKey(std::nullopt), "defaultText");
  EXPECT_EQ(localeNameKey("ja"), "ja");
  // The order is part of the check, since the dialog lists the choices as they stand here.
  EXPECT_EQ(localeChoices(), (std::vector<std::string>{"", "en", "ja", "ru", "zh_CN"}));
}

// Runs the check and the launch together, so each result is tied to what was started and what was
// logged.
TEST(SettingsLoopback, DigestCheck) {
  QTemporaryDir dir;
  ASSERT_TRUE(dir.isValid());
  const QString path = dir.filePath("EnableLoopback.exe");
  {
    // The file lives in an inner scope so that its destructor flushes and closes it before the
    // bytes are hashed below.
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("MZ tool bytes");
  }
  // Taken from the same text that was written to the file, so the expected digest does not come
  // from fileSha256Hex itself.
  const std::string digest = QCryptographicHash::hash("MZ tool bytes", QCryptographicHash::Sha256).toHex().toStdString();
  std::string upper = digest;
  // An upper-case copy of the pin shows that the comparison ignores the case of the digits.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  const std::string other(64, '0');
  struct Case {
    bool windows;
    std::string path;
    std::string pin;
    LoopbackCheck want;
  };
  // The last row has a matching file and pin and differs from the first in the platform alone, so
  // the refusal must come from there. The missing file has a pin, as an empty one would be
  // reported first.
  const Case cases[] = {
      {true, path.toStdString(), digest, LoopbackCheck::start},
      {true, path.toStdString(), upper, LoopbackCheck::start},
      {true, path.toStdString(), other, LoopbackCheck::mismatch},
      {true, path.toStdString(), "", LoopbackCheck::noPinnedDigest},
      {true, dir.filePath("missing.exe").toStdString(), digest, LoopbackCheck::missing},
      {false, path.toStdString(), digest, LoopbackCheck::notWindows},
  };
  for (const auto& c : cases) {
    std::vector<std::pair<std::string, std::string>> started;
    std::vector<std::string> logged;
    // The members are filled by position, pin before path. Both are strings, so swapping them
    // would still compile.
    LoopbackLaunch launch{c.windows, c.pin, c.path,
                          [&](const std::string& p, const std::string& a) { started.emplace_back(p, a); },
                          [&](const std::string& line) { logged.push_back(line); }};
    EXPECT_EQ(launchLoopbackTool(launch), c.want) << c.pin << " " << c.path;
    if (c.want == LoopbackCheck::start) {
      // Must stop on failure, because the next lines read the first entry.
      ASSERT_EQ(started.size(), 1u);
      EXPECT_EQ(started[0].first, c.path);
      EXPECT_EQ(started[0].second, "");
      EXPECT_TRUE(logged.empty());
    } else {
      // A refused start must leave exactly one log line and must not reach the elevation callback.
      EXPECT_TRUE(started.empty());
      EXPECT_EQ(logged.size(), 1u);
    }
  }
}

// Pins what the application settings hold before anything has been stored.
TEST(SettingsAppSettings, NineDefaults) {
  const models::AppSettingProps fresh;
  // Paired with the wanted values below by position, so a setting added or moved here needs the
  // same change there and in the loop's bound of 9.
  const bool rows[] = {fresh.minimizeOnExit(), fresh.autoLaunch(),       fresh.silentLaunch(),
                       fresh.autoRun(),        fresh.isAnimateToPage(),  fresh.openLogs(),
                       fresh.closeConnections(), fresh.onlyStatisticsProxy(), fresh.autoCheckUpdate()};
  const bool want[] = {true, false, false, false, true, false, true, false, true};
  for (int i = 0; i < 9; ++i) EXPECT_EQ(rows[i], want[i]) << "row " << i;
}

// Checks both the number of boxes and the side that fills the row once the gaps are taken off.
TEST(SettingsTheme, BoxLayout) {
  struct Case {
    double width;
    int count;
    double side;
  };
  // Width 200 gives ceil(2.08) = 3 boxes. Width 100 would give 2 and is raised to 3. Width 960 is
  // exactly 10 times 96, so it gives 10 boxes with nine gaps, 144 in all, and a side of 81.6.
  const Case cases[] = {{300, 4, 63}, {200, 3, (200 - 32) / 3.0}, {100, 3, (100 - 32) / 3.0}, {960, 10, (960 - 144) / 10.0}};
  for (const auto& c : cases) {
    const auto l = colorBoxLayout(c.width);
    EXPECT_EQ(l.count, c.count) << c.width;
    EXPECT_DOUBLE_EQ(l.side, c.side) << c.width;
  }
}

// Deleting a colour can also change the selection, so each row checks the list and the selected
// colour together.
TEST(SettingsTheme, DeleteFallbacks) {
  const auto base = models::defaultThemeProps();
  const std::int64_t def = models::kDefaultPrimaryColor;
  const std::int64_t blue = 0xFF03A9F4;
  struct Case {
    const char* name;
    models::ColorList list;
    std::optional<std::int64_t> selected;
    std::int64_t deleted;
    models::ColorList wantList;
    std::optional<std::int64_t> wantSelected;
  };
  // In "default held twice" the first copy goes and the second keeps the default selected. In
  // "unselected colour" the deleted blue was not the selection, so the selected default is left
  // alone.
  const Case cases[] = {
      {"selected default goes", {blue, def}, def, def, {blue}, std::nullopt},
      {"default held twice", {def, blue, def}, def, def, {blue, def}, def},
      {"another selected falls back to default", {blue, def}, blue, blue, {def}, def},
      {"another selected without default", {blue, 0xFF665390}, blue, blue, {0xFF665390}, std::nullopt},
      {"unselected colour", {blue, def}, def, blue, {def}, def},
  };
  for (const auto& c : cases) {
    // The list and the selection are set directly, so a row does not depend on which colours the
    // default theme holds.
    const auto props = base.copyWith({.primaryColor = c.selected, .primaryColors = c.list});
    const auto out = deleteThemeColor(props, c.deleted);
    EXPECT_EQ(out.primaryColors(), c.wantList) << c.name;
    EXPECT_EQ(out.primaryColor(), c.wantSelected) << c.name;
  }
}

// Follows one theme from its defaults through adding a colour and changing the block, then back by
// a reset.
TEST(SettingsTheme, AddResetAndDefaultTest) {
  const auto base = models::defaultThemeProps();
  EXPECT_TRUE(isDefaultColorBlock(base));
  // Theme mode, pure black and the text scale do not count.
  EXPECT_TRUE(isDefaultColorBlock(base.copyWith({.themeMode = enums::ThemeMode::light, .pureBlack = true})));
  // One differing member of the block is enough to make it no longer the default.
  EXPECT_FALSE(isDefaultColorBlock(base.copyWith({.schemeVariant = enums::SchemeVariant::vibrant})));

  // An untouched palette gives opaque black, which is added as a colour of its own.
  auto added = addThemeColor(base, kPaletteStartColor);
  ASSERT_TRUE(added);
  // The constant is unsigned, so it widens to the positive 4278190080 and not to a negative
  // number.
  EXPECT_EQ(added->primaryColors().back(), std::int64_t{0xFF000000});
  // Adding a colour leaves the selection where it was.
  EXPECT_EQ(added->primaryColor(), base.primaryColor());
  EXPECT_FALSE(isDefaultColorBlock(*added));
  // A second attempt finds the colour in the list and gives none, so no duplicate is stored.
  EXPECT_FALSE(addThemeColor(*added, kPaletteStartColor));

  // Alters the selection and the variant on top of the longer list, so all three members of the
  // block differ. The theme mode is changed as well, to show that the reset leaves it alone.
  const auto changed = added->copyWith({.primaryColor = std::optional<std::int64_t>(0xFF000000),
                                        .themeMode = enums::ThemeMode::light,
                                        .schemeVariant = enums::SchemeVariant::rainbow});
  const auto reset = resetColorBlock(changed);
  EXPECT_TRUE(isDefaultColorBlock(reset));
  EXPECT_EQ(reset.themeMode(), enums::ThemeMode::light);
}

// The percentage is a whole number, so scales with finer steps are rounded.
TEST(SettingsTheme, ScalePercent) {
  struct Case {
    double scale;
    const char* want;
  };
  // 1.234 becomes 123.4 and is shown as "123%".
  const Case cases[] = {{1.0, "100%"}, {0.85, "85%"}, {0.8, "80%"}, {1.4, "140%"}, {1.234, "123%"}};
  for (const auto& c : cases) EXPECT_EQ(textScalePercent(c.scale), c.want) << c.scale;
}

// Starts from a patch whose other members are set as well, so that an overly wide reset would be
// noticed.
TEST(SettingsDns, ResetTouchesOnlyDns) {
  const auto patch = models::OrvexConfig().copyWith({.mixedPort = 7899,
                                                     .allowLan = true,
                                                     .dns = models::Dns().copyWith({.enable = false, .listen = "127.0.0.1:53"}),
                                                     .rule = models::StringList{"MATCH,DIRECT"}});
  const auto reset = resetDns(patch);
  EXPECT_EQ(reset.dns(), models::Dns());
  // Putting the old dns back must give the whole original patch, which checks the remaining
  // members without naming them.
  EXPECT_EQ(reset.copyWith({.dns = patch.dns()}), patch);
}

}  // namespace
}  // namespace zup::settings
