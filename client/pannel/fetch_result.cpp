/*
 * Sorts a caught exception into the failure kinds by rethrowing it and matching its type, keeping
 * the status code only for 401 and 403.
 */
#include "client/pannel/fetch_result.h"

#include <nlohmann/json.hpp>

#include "client/pannel/panel_errors.h"

namespace zup::pannel {

FetchClassification classifyFetchError(const std::exception_ptr& error) {
  // Rethrowing a null pointer is undefined, so a missing error is answered first, as transient.
  if (!error) return {FetchFailure::transient};
  try {
    std::rethrow_exception(error);
  } catch (const ApiException& e) {
    if (e.statusCode() == 401 || e.statusCode() == 403) return {FetchFailure::authInvalid, e.statusCode()};
    return {FetchFailure::transient};
  } catch (const PanelNetworkError&) {
    return {FetchFailure::transient};
  } catch (const PanelTimeoutError&) {
    return {FetchFailure::transient};
  } catch (const PanelFormatError&) {
    return {FetchFailure::malformed};
  } catch (const nlohmann::json::parse_error&) {
    return {FetchFailure::malformed};
  } catch (...) {
    return {FetchFailure::transient};
  }
}

}  // namespace zup::pannel
