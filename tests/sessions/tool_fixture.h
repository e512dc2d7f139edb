#pragma once
// The session manager of the hub fixture with a project holding one source file,
// the built-in team, and a stand-in for the agent tool on PATH so that sessions of
// that team can be opened, and helpers to call the service's agent tools.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>

#include "sessions/hub_fixture.h"
#include "support/refusal.h"
#include "vault/project_vault.h"

namespace quorvel::testing {

inline constexpr const char* CHIEF = "quorvel-god";
inline constexpr const char* CODING_HEAD = "quorvel-coding-head";
inline constexpr const char* TESTING_HEAD = "quorvel-testing-head";
inline constexpr const char* ADA = "quorvel-coding-ada";
inline constexpr const char* SCOUT = "quorvel-testing-scout";

class Tools : public Hub {
 protected:
  Tools() {
    std::ofstream(project_ / "app.js") << "console.log('hi');\n";
    auto bin = root_ / "bin";
    fs::create_directories(bin);
    fs::create_symlink("/bin/true", bin / "claude");
    ::setenv("PATH", (bin.string() + ":" + ::getenv("PATH")).c_str(), 1);
  }

  // A session of `agent` with the token "tok".
  void member(const std::string& sid, const std::string& agent, const std::string& status = "idle") {
    add_session(sid, status, agent);
  }

  Json use(const std::string& sid, const std::string& name, const Json& args = Json::object(),
           const std::string& token = "tok") {
    return hub().tool(sid, name, args, token);
  }

  std::string refused(const std::string& sid, const std::string& name, const Json& args = Json::object(),
                      const std::string& token = "tok") {
    return refusal([&] { use(sid, name, args, token); });
  }

  // The read receipts that tool calls left in the project's vault.
  std::vector<Json> tool_receipts() {
    if (!fs::exists(project_ / ".quorvel" / "vault" / "vault.sqlite3")) return {};
    return vault_rows("SELECT * FROM reads WHERE operation LIKE 'quorvel-tool:%' ORDER BY rowid");
  }

  Json record(const std::string& kind, const std::string& agent, const std::string& title, const Json& body,
              const std::string& scope = "project", const std::string& key = "",
              const std::string& status = "recorded") {
    vault::AppendOptions options;
    options.scope = scope;
    options.scope_key = key;
    options.status = status;
    return vault::append(project_, kind, agent, title, body, options);
  }
};

}  // namespace quorvel::testing
