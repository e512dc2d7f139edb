// The local encoder of semantic recall: turns texts into vectors on this machine, with
// no model to download and no network. Each text becomes 384 numbers by signed feature
// hashing of its lower-cased words and of the character trigrams of each word, scaled
// to length 1, so that the dot product of two vectors is their cosine: texts that share
// words or word parts point the same way. The same text always gives the same vector.
//
// Request on standard input: {"texts": [...]}. Answer on standard output:
// {"vectors": [[...], ...], "engine": name}, one vector per text in order; exit status
// 0 only on success.
#include <cmath>
#include <cstdint>
#include <iostream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/unicode.h"
#include "platform/utf8.h"
#include "runtime/components.h"

namespace quorvel::runtime {

namespace {

constexpr std::size_t DIMENSIONS = 384;
constexpr double WORD_WEIGHT = 1.0;
constexpr double TRIGRAM_WEIGHT = 0.5;
constexpr const char* ENGINE = "Local feature-hashing recall (384 dimensions)";

// 64-bit FNV-1a: stable across machines and runs, unlike std::hash.
std::uint64_t fnv1a(std::string_view bytes) {
  std::uint64_t hash = 14695981039346656037ull;
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

void add(std::vector<double>& vector, std::string_view feature, double weight) {
  const std::uint64_t hash = fnv1a(feature);
  vector[hash % DIMENSIONS] += (hash >> 63) ? -weight : weight;
}

// The code points of `text` as separate UTF-8 pieces.
std::vector<std::string> characters(std::string_view text) {
  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < text.size();) {
    const auto length = platform::utf8::step(text, at).length;
    pieces.emplace_back(text.substr(at, length));
    at += length;
  }
  return pieces;
}

std::vector<double> vector_of(const std::string& text) {
  static const platform::unicode::Pattern word("\\w+");
  std::vector<double> vector(DIMENSIONS, 0.0);
  for (const std::string& found : word.find_all(platform::unicode::lower(text))) {
    add(vector, "w:" + found, WORD_WEIGHT);
    auto letters = characters(" " + found + " ");
    for (std::size_t i = 0; i + 3 <= letters.size(); ++i)
      add(vector, "t:" + letters[i] + letters[i + 1] + letters[i + 2], TRIGRAM_WEIGHT);
  }
  double length = 0;
  for (double value : vector) length += value * value;
  if (length > 0)
    for (double& value : vector) value /= std::sqrt(length);
  return vector;
}

}  // namespace

int semantic_encoder(const std::vector<std::string>&) {
  const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  const Json request = platform::parse_json(input);
  if (!request.is_object() || !request.contains("texts") || !request["texts"].is_array())
    throw std::invalid_argument("Send a JSON object whose texts member is a list of texts.");
  Json vectors = Json::array();
  for (const Json& text : request["texts"]) {
    if (!text.is_string()) throw std::invalid_argument("Every member of texts must be a text.");
    vectors.push_back(vector_of(text.get<std::string>()));
  }
  std::cout << platform::json_text(Json{{"vectors", vectors}, {"engine", ENGINE}}, platform::Style::tight_ascii());
  return std::cout.flush() ? 0 : 1;
}

}  // namespace quorvel::runtime
