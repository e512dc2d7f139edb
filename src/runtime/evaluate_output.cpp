// The evaluation helper: explicit phrase checks of agent outputs, deterministic and
// nothing more. A phrase is found when it occurs in the output as an exact,
// case-sensitive substring; an output passes when every required phrase is found and
// no forbidden one is.
//
// Request on standard input, one of:
//   {"runId", "criteria": {"required", "forbidden"}, "output"}     one recorded answer
//   {"cases": [{"id", "runId", "criteria", "output"}, ...]}         the cases of a run
// Answer on standard output: for one answer {runId, passed, required, forbidden,
// detail}, each phrase with `found`; for cases {results: [{id, runId, passed,
// missingRequired, foundForbidden}], detail}. Exit status 0 only on success.
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "platform/json.h"
#include "runtime/components.h"

namespace quorvel::runtime {

namespace {

constexpr const char* DETAIL = "Phrases are matched as exact, case-sensitive substrings of the output.";

const std::string& text(const Json& object, const char* key) {
  if (!object.is_object() || !object.contains(key) || !object[key].is_string())
    throw std::runtime_error(std::string("The evaluation request needs the text ") + key + ".");
  return object[key].get_ref<const std::string&>();
}

const Json& phrases(const Json& criteria, const char* key) {
  static const Json none = Json::array();
  if (!criteria.is_object() || !criteria.contains(key)) return none;
  const Json& list = criteria[key];
  if (!list.is_array()) throw std::runtime_error(std::string("The criteria's ") + key + " must be a list of phrases.");
  for (const auto& phrase : list)
    if (!phrase.is_string()) throw std::runtime_error(std::string("The criteria's ") + key + " must be a list of phrases.");
  return list;
}

bool found(const std::string& output, const Json& phrase) {
  return output.find(phrase.get_ref<const std::string&>()) != std::string::npos;
}

Json one_answer(const Json& request) {
  const auto& output = text(request, "output");
  const Json& criteria = request.value("criteria", Json::object());
  bool passed = true;
  Json required = Json::array(), forbidden = Json::array();
  for (const auto& phrase : phrases(criteria, "required")) {
    bool hit = found(output, phrase);
    passed = passed && hit;
    required.push_back({{"phrase", phrase}, {"found", hit}});
  }
  for (const auto& phrase : phrases(criteria, "forbidden")) {
    bool hit = found(output, phrase);
    passed = passed && !hit;
    forbidden.push_back({{"phrase", phrase}, {"found", hit}});
  }
  return {{"runId", text(request, "runId")},
          {"passed", passed},
          {"required", std::move(required)},
          {"forbidden", std::move(forbidden)},
          {"detail", DETAIL}};
}

Json case_result(const Json& item) {
  const auto& output = text(item, "output");
  const Json& criteria = item.value("criteria", Json::object());
  Json missing = Json::array(), present = Json::array();
  for (const auto& phrase : phrases(criteria, "required"))
    if (!found(output, phrase)) missing.push_back(phrase);
  for (const auto& phrase : phrases(criteria, "forbidden"))
    if (found(output, phrase)) present.push_back(phrase);
  bool passed = missing.empty() && present.empty();
  return {{"id", text(item, "id")},
          {"runId", text(item, "runId")},
          {"passed", passed},
          {"missingRequired", std::move(missing)},
          {"foundForbidden", std::move(present)}};
}

}  // namespace

int evaluate_output(const std::vector<std::string>&) {
  const std::string input{std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>()};
  const Json request = platform::parse_json(input);
  if (!request.is_object()) throw std::runtime_error("The evaluation request must be a JSON object.");
  Json answer;
  if (request.contains("cases")) {
    if (!request["cases"].is_array()) throw std::runtime_error("The evaluation request's cases must be a list.");
    Json results = Json::array();
    for (const auto& item : request["cases"]) results.push_back(case_result(item));
    answer = {{"results", std::move(results)}, {"detail", DETAIL}};
  } else {
    answer = one_answer(request);
  }
  std::cout << platform::json_text(answer) << "\n";
  return std::cout.good() ? 0 : 1;
}

}  // namespace quorvel::runtime
