/*
 * Creates the table that links continuations to their original messages; running it again leaves
 * an existing table unchanged.
 */
#include "work/work_questions.h"

namespace quorvel::work::work_questions {

void setup(platform::sqlite::Connection& db) {
  db.script(
      "CREATE TABLE IF NOT EXISTS work_question_links(message_id TEXT PRIMARY KEY, question_id TEXT UNIQUE, "
      "original_message TEXT, kind TEXT, work_id TEXT)");
}

}  // namespace quorvel::work::work_questions
