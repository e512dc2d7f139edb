#pragma once
// Links between owner questions and the work they pause.
#include "platform/sqlite.h"

namespace quorvel::work::work_questions {

// Creates `work_question_links` when absent.
void setup(platform::sqlite::Connection& db);

}  // namespace quorvel::work::work_questions
