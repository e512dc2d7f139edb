/*
 * Each test object owns one temporary folder, whose canonical path is the project handed to the
 * component under test. The reading helpers open the vault's files and database afresh at each
 * call, so they see what is stored and not what the component reports. They query the records
 * table, so the vault must have been set up first. add takes the component's own route through
 * append, with options that the free functions at the end prepare.
 */
#pragma once
// A temporary project folder with helpers to read its vault behind the component's back.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "platform/files.h"
#include "support/refusal.h"
#include "support/temp_folder.h"
#include "platform/sqlite.h"
#include "vault/project_vault.h"

namespace quorvel::vault::testing {

namespace fs = std::filesystem;

using quorvel::testing::refusal;

inline void write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

using quorvel::testing::TempFolder;

class VaultTest : public ::testing::Test {
 protected:

  fs::path vault_folder() const { return project / ".quorvel" / "vault"; }

  std::string current_md() const { return platform::files::read_file(vault_folder() / "CURRENT.md"); }

  // The condition is pasted in as SQL, so it must be a whole expression such as title='x'; the
  // default matches every row.
  std::int64_t count(const std::string& condition = "1=1") const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    return connection.query_one("SELECT COUNT(*) AS n FROM records WHERE " + condition)->integer("n");
  }

  // Gives a null Json when no record has this id.
  Json record(const std::string& id) const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    auto row = connection.query_one("SELECT * FROM records WHERE id=?", {id});
    return row ? row->json() : Json();
  }

  // Writes the column directly, past append.
  void set_status(const std::string& id, const std::string& status) const {
    platform::sqlite::Connection connection(vault_folder() / "vault.sqlite3");
    connection.run("UPDATE records SET status=? WHERE id=?", {status, id});
  }

  // A record as the owner would add it, with the given options.
  Json add(const std::string& kind, const std::string& title, const Json& body, AppendOptions options = {}) const {
    return append(project, kind, "user", title, body, options);
  }

  TempFolder project_folder;
  // Built from project_folder, which must therefore stay declared above it.
  fs::path project = fs::canonical(project_folder.path());
};

inline AppendOptions with_id(const std::string& id) {
  AppendOptions options;
  options.entry_id = id;
  return options;
}

inline AppendOptions scoped(const std::string& scope, const std::string& key, const std::string& status = "recorded") {
  AppendOptions options;
  options.scope = scope;
  options.scope_key = key;
  options.status = status;
  return options;
}

}  // namespace quorvel::vault::testing
