#pragma once
// Project triggers (see automation_fixture.h) with signed webhook endpoints: the
// owner's endpoint commands, a sender that signs its posts as the protocol says, and
// the rows the webhook tables hold.
#include <string>

#include "automation/automation_fixture.h"
#include "automation/automation_webhooks.h"
#include "platform/crypto.h"
#include "platform/http.h"

namespace quorvel::testing {

class Webhooks : public Automation {
 protected:
  void SetUp() override {
    start();
    open_session();
  }

  // A new endpoint of the test project: the creation answer (`id`, `secret`, ...).
  Json endpoint(const std::string& mode = "review", Json extra = Json::object()) {
    Json body = {{"action", "create-webhook"}, {"name", "Tickets"}, {"signal", "ticket"}, {"mode", mode}};
    body.update(extra);
    return act(body);
  }
  // An enabled signal trigger of the test project listening to `signal`.
  std::string listener(const std::string& signal = "ticket") {
    auto id = create("signal", {{"signal", signal}});
    enable(id);
    return id;
  }

  static std::string stamp(double seconds) { return std::to_string(static_cast<long long>(seconds)); }
  static std::string sign(const std::string& secret, const std::string& timestamp, const std::string& raw) {
    return platform::crypto::hmac_sha256_hex(secret, timestamp + "." + raw);
  }
  static std::string event(const std::string& eid, const std::string& extra = "") {
    return "{\"eventId\": \"" + eid + "\"" + extra + "}";
  }

  // An event of exactly `size` bytes.
  static std::string padded(const std::string& eid, std::size_t size) {
    const auto bare = event(eid, ", \"pad\": \"\"");
    return event(eid, ", \"pad\": \"" + std::string(size - bare.size(), 'x') + "\"");
  }

  // Posts `raw` to `made` (a creation answer) signed now with its key.
  Json post(const Json& made, const std::string& raw) {
    const auto timestamp = stamp(wall());
    return post_signed(made["id"], raw, timestamp, sign(made["secret"], timestamp, raw));
  }
  Json post_signed(const std::string& wid, const std::string& raw, const std::string& timestamp,
                   const std::string& signature) {
    platform::http::Headers headers;
    headers.add("X-Quorvel-Timestamp", timestamp);
    headers.add("X-Quorvel-Signature", signature);
    return automation::automation_webhooks::receive(automation(), wid, headers, raw);
  }

  // An event of endpoint `wid` saved as if it had arrived, with its route to `signal`.
  void stored(const std::string& wid, const std::string& eid, const std::string& state = "approved",
              const std::string& signal = "ticket") {
    sql("INSERT INTO webhook_events VALUES(?,?,'digest','{}',?,?)", {wid, eid, state, hub().now()});
    sql("INSERT INTO webhook_event_routes VALUES(?,?,?,'received')", {wid, eid, signal});
  }

  Json event_row(const std::string& wid, const std::string& eid) {
    return row("SELECT * FROM webhook_events WHERE endpoint=? AND id=?", {wid, eid});
  }
  std::string status(const std::string& wid, const std::string& eid) { return event_row(wid, eid)["status"]; }
  long long policy_version(const std::string& wid) {
    return row("SELECT version FROM webhook_endpoint_policy WHERE id=?", {wid})["version"];
  }
  // The rows of every table a signed event writes.
  int written() {
    int total = 0;
    for (const char* table : {"webhook_events", "webhook_event_routes", "webhook_inputs", "webhook_receipts",
                              "webhook_result_receipts"})
      total += count(std::string("SELECT * FROM ") + table);
    return total;
  }
};

}  // namespace quorvel::testing
