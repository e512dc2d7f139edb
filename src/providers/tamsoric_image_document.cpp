#include "providers/tamsoric_image_document.h"

namespace quorvel::providers::tamsoric_image_document {

Json content(const Json& answer) {
  if (answer.is_object() && answer.contains("tamsoricImage") && platform::truthy(answer["tamsoricImage"]))
    return {{"content", Json::array({{{"type", "text"}, {"text", platform::required(answer, "detail")}},
                                     answer["tamsoricImage"]})}};
  return {{"content", Json::array({{{"type", "text"}, {"text", platform::json_text(answer, platform::Style::compact_raw())}}})}};
}

}  // namespace quorvel::providers::tamsoric_image_document
