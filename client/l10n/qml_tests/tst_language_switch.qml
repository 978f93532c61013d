import QtQuick
import QtQuick.Controls
import QtTest
import Zup.Theme
import Zup.Widgets
import Zup.Settings
import Zup.Purchase
import "../../views/settings/qml_tests"
import "../../pages/purchase/qml_tests"

// A language change redraws the open screens: the settings hub and the plan list stay open
// while the locale goes from Russian to Japanese, and their texts follow without reopening.
TestCase {
    id: test
    name: "LanguageSwitch"
    when: windowShown
    Component { id: windowComponent; SettingsWindow {} }
    Component { id: toolsPage; ToolsPage {} }
    Component { id: fakePlans; FakePlanList {} }
    Component { id: planList; PlanListPage {} }

    function textsOf(item, out) {
        if (!item) return out
        if (item.visible !== false && typeof item.text === "string" && item.text !== "") out.push(item.text)
        if (typeof item.title === "string" && item.title !== "") out.push(item.title)
        if (typeof item.subtitle === "string" && item.subtitle !== "") out.push(item.subtitle)
        for (var i = 0; i < item.children.length; ++i) textsOf(item.children[i], out)
        return out
    }
    function shows(item, text) { return textsOf(item, []).indexOf(text) >= 0 }

    function cleanup() { Texts.locale = "en" }

    function test_ruToJa() {
        SettingsStore.reset()
        Texts.locale = "ru"
        compare(Texts.locale, "ru")
        var win = createTemporaryObject(windowComponent, test, {width: 900, height: 800})
        win.root.push(toolsPage)
        tryCompare(win.root.navigator, "busy", false)
        var tools = win.root.navigator.currentItem
        var row = null
        tryVerify(function() { row = win.find(tools, "localeRow"); return row !== null })
        compare(row.title, "Язык")
        compare(row.subtitle, "По умолчанию")

        var model = createTemporaryObject(fakePlans, test, {
            plans: [{ id: 1, name: "Starter", content: "", transferEnable: 50, speedLimit: 0, deviceLimit: -1,
                      prices: [{ key: "month_price", labelKey: "periodMonth", price: 9.9 }],
                      hasPrice: true, lowestPrice: 9.9 }] })
        var plans = createTemporaryObject(planList, win.contentItem, {model: model, width: 700, height: 700})
        tryVerify(function() { return shows(plans, "Тарифы") })
        verify(shows(plans, "Заказы"))
        verify(shows(plans, "¥9.90 и выше"))
        waitForRendering(win.contentItem)

        Texts.locale = "ja"
        compare(Texts.locale, "ja")
        // Nothing was opened again: the same items now read Japanese.
        compare(win.root.navigator.currentItem, tools)
        compare(row.title, "言語")
        compare(row.subtitle, "デフォルト")
        verify(shows(plans, "プラン"))
        verify(shows(plans, "注文履歴"))
        verify(shows(plans, "¥9.90 から"))
        verify(!shows(plans, "Тарифы"))
        waitForRendering(win.contentItem)
        grabImage(win.contentItem).save(screens.path("settings_and_plans_ja"))
    }

    function test_aStoredLocaleLoads() {
        // Writing the locale loads it; the settings name of a locale none of the four shows as
        // it is in the language item.
        Texts.locale = "zh_CN"
        compare(Texts.get("purchase"), "套餐")
        compare(Texts.get("defaultText"), "默认")
        compare(Texts.get("fr"), "fr")
        compare(Texts.get("minutesAgo", [5]), "5 分钟前")
    }
}
