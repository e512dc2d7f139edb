// Speed of the git review views through the running service: GET /api/agent-git with
// `inspect=graph` at limit 500 on a working copy of 600 commits, and `compare` of two
// revisions whose patch passes 60,000 characters, each timed over 50 requests (median
// and p95), beside the floor: the same git commands, run bare in process in the same run.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <vector>

#include "e2e/service_fixture.h"
#include "median_timing.h"
#include "platform/files.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "support/git_repo.h"
#include "support/temp_folder.h"

namespace {

using quorvel::bench::timed;

namespace fs = std::filesystem;
using quorvel::testing::ServiceProcess;
using quorvel::testing::test_git;

// The views and their floors share this count, so each median and p95 pair rests on equally many
// samples.
constexpr int REQUESTS = 50;

// `base` is the 599th commit and `head` its direct child, the 600th; both are full ids with no
// trailing newline, ready to go into a query string or a revision argument.
struct Copy {
  fs::path project;
  fs::path work;
  std::string base;
  std::string head;
};

// A connected project with one saved session whose working copy has 600 commits, the
// last of which adds a file of 70,000 characters.
const Copy& copy() {
  // Declared before `made`, so the folder exists when the initializer below runs. Both are
  // function statics: the repository is built once, on the first call, and shared by all four
  // benchmarks.
  static quorvel::testing::TempFolder folder;
  static const Copy made = [] {
    Copy c;
    c.project = fs::canonical(folder.path()) / "project";
    c.work = c.project / ".quorvel" / "workspaces" / "bench";
    fs::create_directories(c.work);
    quorvel::platform::files::atomic_write(c.project / "README.md", "# Bench\n");
    quorvel::platform::files::atomic_write(c.work / "README.md", "# Bench\n");
    test_git(c.work, {"init", "-q"});
    test_git(c.work, {"add", "README.md"});
    test_git(c.work, {"commit", "-q", "-m", "First"});
    std::string commits;
    // One commit is already there and "Long" follows, so 1 + 598 + 1 = 600. `data 5` counts the
    // bytes of "Step" and its newline. Only the first entry needs a `from`, which ties the stream
    // to the existing tip of main; later entries take the branch's previous commit as their
    // parent. No entry touches a file, so the tree stays that of "First".
    for (int i = 0; i < 598; ++i)
      commits += "commit refs/heads/main\ncommitter B <b@example.invalid> " + std::to_string(1'600'000'000 + i) +
                 " +0000\ndata 5\nStep\n" + (i == 0 ? "from refs/heads/main^0\n" : "") + "\n";
    test_git(c.work, {"fast-import", "--quiet"}, commits);
    // fast-import moves the branch without touching the index or the working files; the reset
    // brings both in line with the new tip.
    test_git(c.work, {"reset", "-q", "--hard", "main"});
    c.base = std::string(quorvel::platform::text::trim(test_git(c.work, {"rev-parse", "HEAD"})));
    std::string text;
    // Each line is 69 letters and a newline, so 1,000 lines make 70,000 characters. In the patch
    // each also gains a leading plus sign, giving 71,000 before the headers, well past 60,000.
    for (int line = 0; line < 1'000; ++line) text += std::string(69, 'a' + line % 26) + "\n";
    quorvel::platform::files::atomic_write(c.work / "long.md", text);
    test_git(c.work, {"add", "long.md"});
    test_git(c.work, {"commit", "-q", "-m", "Long"});
    c.head = std::string(quorvel::platform::text::trim(test_git(c.work, {"rev-parse", "HEAD"})));
    return c;
  }();
  return made;
}

ServiceProcess& service() {
  static ServiceProcess running;
  // The static exists only to run the setup once, after `running` is constructed; its value is not
  // used.
  static const bool ready = [] {
    running.sign_in();
    running.connect(copy().project);
    quorvel::platform::sqlite::Connection c(running.data() / "agent-sessions.sqlite3");
    // The row goes straight into the service's database, so no agent has to be started. Its id is
    // the `sessionId` that `request` sends, and its workspace is the prepared copy.
    c.run("INSERT INTO sessions(id,project,agent,workspace,status,controls,created,updated) "
          "VALUES('bench',?,'quorvel-coding-ada',?,'closed','{}','2020-01-01','2020-01-01')",
          {copy().project.string(), copy().work.string()});
    return true;
  }();
  (void)ready;
  return running;
}

// Throws on any status but 200, so that a quick error answer is not timed as a view. The query is
// appended unescaped, which suits the literals and hexadecimal ids passed here.
void request(const std::string& query) {
  auto answer = service().get("/api/agent-git?sessionId=bench&" + query);
  if (answer.status != 200) throw std::runtime_error(answer.body);
}

// The commands of the owner's state view, which every view runs first to check the copy.
void bare_state(const fs::path& work) {
  for (const auto& args : std::vector<std::vector<std::string>>{{"rev-parse", "--show-toplevel"},
                                                                {"log", "-20", "--format=%h %s"},
                                                                {"diff", "HEAD", "--no-ext-diff", "--no-textconv"},
                                                                {"branch", "--show-current"},
                                                                {"branch", "--all", "--format=%(refname:short)"},
                                                                {"status", "--short"},
                                                                {"diff", "--no-ext-diff", "--no-textconv", "--stat"}})
    test_git(work, args);
}

void graph_view(benchmark::State& state) {
  timed(state, REQUESTS, [] { request("inspect=graph&limit=500"); });
}
// A single iteration, because `timed` receives the number of requests itself.
BENCHMARK(graph_view)->Iterations(1)->Unit(benchmark::kMillisecond);

void graph_git_floor(benchmark::State& state) {
  // Taken before `timed` is called, so that building the copy stays out of the floor's figures.
  const auto& work = copy().work;
  timed(state, REQUESTS, [&] {
    bare_state(work);
    // Asks for 501 commits, one more than the view's limit of 500; with 600 in the copy the count
    // is always filled. A NUL byte is written `%x00` in log formats but `%00` in those of
    // for-each-ref.
    test_git(work, {"log", "HEAD", "--all", "--topo-order", "--skip=0", "-501",
                    "--format=%H%x00%P%x00%aI%x00%s%x00%an%x00%D"});
    test_git(work, {"for-each-ref", "--count=201", "--format=%(refname)%00%(objectname)%00%(subject)", "refs/heads",
                    "refs/remotes", "refs/tags"});
    test_git(work, {"rev-parse", "--verify", "--end-of-options", "HEAD^{commit}"});
  });
}
BENCHMARK(graph_git_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

void compare_view(benchmark::State& state) {
  timed(state, REQUESTS, [] { request("inspect=compare&base=" + copy().base + "&head=" + copy().head); });
}
BENCHMARK(compare_view)->Iterations(1)->Unit(benchmark::kMillisecond);

void compare_git_floor(benchmark::State& state) {
  const auto& c = copy();
  timed(state, REQUESTS, [&] {
    bare_state(c.work);
    test_git(c.work, {"rev-parse", "--verify", "--end-of-options", c.base + "^{commit}"});
    test_git(c.work, {"rev-parse", "--verify", "--end-of-options", c.head + "^{commit}"});
    // `head` is the child of `base`, so the merge base is `base` itself and the left-right count
    // below is 0 and 1.
    test_git(c.work, {"merge-base", c.base, c.head});
    test_git(c.work, {"rev-list", "--left-right", "--count", c.base + "..." + c.head});
    test_git(c.work, {"diff", "--no-ext-diff", "--no-textconv", "-M", c.base, c.head, "--"});
    test_git(c.work, {"diff", "--name-status", "-z", "-M", c.base, c.head, "--"});
  });
}
BENCHMARK(compare_git_floor)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
