/*
 * Turns the panel's plan list into Plan records and answers questions about their prices.
 * plansFromJson() reads each entry through Plan::fromJson(), which is lenient with most fields but
 * throws on a malformed price or description; onSaleSorted() then filters and orders the result.
 * Descriptions pass through libxml2 and are kept as plain text. The period table ties the parts
 * together: its keys name the JSON price fields, select a price in priceOf() and are walked by
 * lowestPrice().
 */
#include "client/pannel/order/plan_model.h"

#include <algorithm>
#include <limits>

#include <libxml/HTMLparser.h>
#include <libxml/tree.h>

#include "client/common/json_read.h"
#include "client/l10n/text_keys.h"

namespace zup::pannel {
namespace plan_model_detail {

using common::JsonReadError;

// A key added here also needs a field, a line in fromJson() and toJson(), and a branch in
// priceOf(); without the branch the period counts as having no price.
constexpr std::array<PlanPeriod, 7> kPurchaseOrder{{
    {"month_price", l10n::key::periodMonth, l10n::key::planDetailPricePerMonth},
    {"onetime_price", l10n::key::periodOnetime, ""},
    {"quarter_price", l10n::key::periodQuarter, l10n::key::planDetailPricePerQuarter},
    {"half_year_price", l10n::key::periodHalfYear, l10n::key::planDetailPricePerHalfYear},
    {"year_price", l10n::key::periodYear, l10n::key::planDetailPricePerYear},
    {"two_year_price", l10n::key::periodTwoYear, l10n::key::planDetailPricePerTwoYears},
    {"three_year_price", l10n::key::periodThreeYear, l10n::key::planDetailPricePerThreeYears},
}};
// Built by index from the table above, with the first two entries swapped. Reordering that table
// therefore changes this order as well.
constexpr std::array<PlanPeriod, 7> kListOrder{{kPurchaseOrder[1], kPurchaseOrder[0], kPurchaseOrder[2],
                                                 kPurchaseOrder[3], kPurchaseOrder[4], kPurchaseOrder[5],
                                                 kPurchaseOrder[6]}};

// A JSON integer (not 5.0, not "5"); an unsigned beyond the signed range counts as none.
std::optional<std::int64_t> strictInteger(const Json* v) {
  if (v == nullptr || !v->is_number_integer()) return std::nullopt;
  // nlohmann::json stores parsed non-negative integers as unsigned, so ordinary ids take this
  // branch. The range check comes before the cast, which would otherwise turn a huge id negative.
  if (v->is_number_unsigned()) {
    auto u = v->get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  return v->get<std::int64_t>();
}

// Accepts true, 1 and 1.0. Other numbers such as 2, texts such as "1", and an absent value all
// give false.
bool truthOf(const Json* v) {
  if (v == nullptr) return false;
  if (v->is_boolean()) return v->get<bool>();
  return v->is_number() && v->get<double>() == 1.0;
}

// Absent or null: none; a number: itself; anything else fails the record.
std::optional<double> price(const Json& json, const char* key) {
  const Json* v = common::json::Get(json, key);
  if (v == nullptr) return std::nullopt;
  if (!v->is_number()) throw JsonReadError(JsonReadError::Kind::type, std::string("\"") + key + "\": expected a number");
  return v->get<double>();
}

std::string trimmed(std::string_view s) {
  const char* ws = " \t\r\n\f\v";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  // Both positions are inclusive, hence the + 1: for "  ab " b is 2 and e is 3, which gives two
  // characters.
  return std::string(s.substr(b, e - b + 1));
}

// Searches depth first through the siblings and their children and returns the first match,
// whatever its letter case. A null node gives null, so an empty document needs no check by the
// caller.
xmlNode* findBody(xmlNode* node) {
  for (xmlNode* n = node; n != nullptr; n = n->next) {
    if (n->type == XML_ELEMENT_NODE && n->name != nullptr &&
        xmlStrcasecmp(n->name, reinterpret_cast<const xmlChar*>("body")) == 0) {
      return n;
    }
    if (xmlNode* inner = findBody(n->children)) return inner;
  }
  return nullptr;
}

// Separate overloads keep integers as JSON integers; through double, a timestamp would be written
// as a floating-point number and strictInteger() would refuse it on reading.
Json optionalJson(const std::optional<double>& v) { return v ? Json(*v) : Json(nullptr); }
Json optionalJson(const std::optional<std::int64_t>& v) { return v ? Json(*v) : Json(nullptr); }

}  // namespace plan_model_detail

const std::array<PlanPeriod, 7>& purchasePeriods() { return plan_model_detail::kPurchaseOrder; }
const std::array<PlanPeriod, 7>& listedPeriods() { return plan_model_detail::kListOrder; }

// The pointer leads into a constant table and stays valid for the whole run; an unknown key gives
// null.
const PlanPeriod* findPeriod(std::string_view key) {
  for (const auto& p : plan_model_detail::kPurchaseOrder) {
    if (p.key == key) return &p;
  }
  return nullptr;
}

std::string htmlBodyText(std::string_view html) {
  // The parser takes the length as an int, so a larger text is refused before the cast could cut
  // it.
  if (html.empty() || html.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) return {};
  // RECOVER still yields a tree from broken markup, which is common in hand-written descriptions.
  const int options = HTML_PARSE_NONET | HTML_PARSE_NOERROR | HTML_PARSE_NOWARNING | HTML_PARSE_RECOVER;
  htmlDocPtr doc = htmlReadMemory(html.data(), static_cast<int>(html.size()), nullptr, "UTF-8", options);
  if (doc == nullptr) return {};
  std::string text;
  if (xmlNode* body = plan_model_detail::findBody(xmlDocGetRootElement(doc))) {
    // The returned string is a new allocation that belongs to the caller. It is copied into `text`
    // and released with xmlFree, apart from the document.
    if (xmlChar* content = xmlNodeGetContent(body)) {
      text = reinterpret_cast<const char*>(content);
      xmlFree(content);
    }
  }
  xmlFreeDoc(doc);
  return text;
}

// A wrongly typed id, name or limit falls back to its default, while a wrongly typed price or
// description rejects the plan.
Plan Plan::fromJson(const Json& json) {
  using namespace plan_model_detail;
  const Json& o = common::json::RequireObject(json, "plan");
  auto get = [&o](const char* key) { return common::json::Get(o, key); };
  Plan p;
  p.id = strictInteger(get("id")).value_or(0);
  p.groupId = strictInteger(get("group_id")).value_or(0);
  if (const Json* t = get("transfer_enable"); t != nullptr && t->is_number()) p.transferEnable = t->get<double>();
  if (const Json* n = get("name"); n != nullptr && n->is_string()) p.name = n->get<std::string>();
  p.speedLimit = strictInteger(get("speed_limit")).value_or(0);
  p.show = truthOf(get("show"));
  // A missing "sell" means on sale, but a null one is present and reads as false, so the plan is
  // not sold.
  p.sell = o.contains("sell") ? truthOf(get("sell")) : true;
  p.sort = strictInteger(get("sort")).value_or(0);
  p.deviceLimit = strictInteger(get("device_limit"));
  p.resetPrice = price(o, "reset_price");
  if (const Json* c = get("content")) {
    if (!c->is_string()) throw JsonReadError(JsonReadError::Kind::type, "\"content\": expected a text");
    std::string text = htmlBodyText(trimmed(c->get_ref<const std::string&>()));
    // Markup without any text, such as an empty paragraph, leaves the content unset instead of
    // storing an empty string.
    if (!text.empty()) p.content = std::move(text);
  }
  p.onetimePrice = price(o, "onetime_price");
  p.monthPrice = price(o, "month_price");
  p.quarterPrice = price(o, "quarter_price");
  p.halfYearPrice = price(o, "half_year_price");
  p.yearPrice = price(o, "year_price");
  p.twoYearPrice = price(o, "two_year_price");
  p.threeYearPrice = price(o, "three_year_price");
  p.createdAt = strictInteger(get("created_at"));
  p.updatedAt = strictInteger(get("updated_at"));
  return p;
}

Json Plan::toJson() const {
  using plan_model_detail::optionalJson;
  Json j = Json::object();
  j["id"] = id;
  j["group_id"] = groupId;
  j["transfer_enable"] = transferEnable;
  j["name"] = name;
  j["speed_limit"] = speedLimit;
  j["show"] = show;
  j["sell"] = sell;
  j["sort"] = sort;
  j["device_limit"] = optionalJson(deviceLimit);
  j["reset_price"] = optionalJson(resetPrice);
  // This is the extracted plain text. Reading it back with fromJson() would parse it as HTML
  // again, so a literal "<" in it may not survive.
  j["content"] = content ? Json(*content) : Json(nullptr);
  j["onetime_price"] = optionalJson(onetimePrice);
  j["month_price"] = optionalJson(monthPrice);
  j["quarter_price"] = optionalJson(quarterPrice);
  j["half_year_price"] = optionalJson(halfYearPrice);
  j["year_price"] = optionalJson(yearPrice);
  j["two_year_price"] = optionalJson(twoYearPrice);
  j["three_year_price"] = optionalJson(threeYearPrice);
  j["created_at"] = optionalJson(createdAt);
  j["updated_at"] = optionalJson(updatedAt);
  return j;
}

// An unknown key and a period without a price give the same empty result.
std::optional<double> Plan::priceOf(std::string_view key) const {
  if (key == "onetime_price") return onetimePrice;
  if (key == "month_price") return monthPrice;
  if (key == "quarter_price") return quarterPrice;
  if (key == "half_year_price") return halfYearPrice;
  if (key == "year_price") return yearPrice;
  if (key == "two_year_price") return twoYearPrice;
  if (key == "three_year_price") return threeYearPrice;
  return std::nullopt;
}

std::optional<double> Plan::lowestPrice() const {
  std::optional<double> low;
  for (const auto& period : purchasePeriods()) {
    // A price of 0 counts as present and wins. With 15 a month and 120 a year the result is 15;
    // the prices are not scaled to the length of the period.
    if (auto v = priceOf(period.key); v && (!low || *v < *low)) low = v;
  }
  return low;
}

std::vector<Plan> plansFromJson(const Json& data) {
  if (!data.is_array()) throw common::JsonReadError(common::JsonReadError::Kind::type, "\"data\": expected a list");
  std::vector<Plan> out;
  out.reserve(data.size());
  // An exception from one entry leaves this function, so a single malformed plan fails the whole
  // list.
  for (const Json& element : data) out.push_back(Plan::fromJson(element));
  return out;
}

std::vector<Plan> onSaleSorted(std::vector<Plan> plans) {
  // Only `sell` decides here; a plan with `show` false stays in the list.
  std::erase_if(plans, [](const Plan& p) { return !p.sell; });
  std::stable_sort(plans.begin(), plans.end(), [](const Plan& a, const Plan& b) { return a.sort < b.sort; });
  return plans;
}

}  // namespace zup::pannel
