/*
 * Checks ProcOpenFiles: its parsers for fdinfo text, executable links and stat lines, then
 * writers() and ancestors() against real helper processes and a built /proc tree. writers() maps
 * each path that processes of the given executable hold open for writing, kept by the path filter,
 * to the pids holding it. A process that is missing, ended or unreadable at any step is left out
 * rather than failing the scan.
 */
#include "platform/linux/processes/ProcOpenFiles.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <optional>

#include "tests/support/HoldingProcess.h"
#include "tests/support/RunMainLoop.h"
#include "tests/support/TempFolder.h"

namespace glowmark {
namespace {

namespace fs = std::filesystem;
using testing::Access;
using testing::HoldingProcess;

TEST(ProcOpenFiles, ReadsTheAccessModeFromFdInfo) {
  const struct {
    const char* text;
    bool writing;
  } cases[] = {
      {"pos:\t36346\nflags:\t02102002\nmnt_id:\t28\n", true},  // a rollout: read-write, append
      {"pos:\t0\nflags:\t0100001\nmnt_id:\t28\n", true},       // write only
      {"pos:\t0\nflags:\t02100000\nmnt_id:\t28\n", false},     // read only
      {"flags:\t01\n", true},
      {"pos:\t0\nflags:\t0100003\n", false},  // O_ACCMODE 3 is no access at all
      {"pos:\t0\nflags:\t\nmnt_id:\t28\n", false},
      {"pos:\t0\nflags:\t0102x02\n", false},
      {"pos:\t0\nmnt_id:\t28\n", false},
      {"pos:\t0\nxflags:\t02\n", false},
      {"", false},
  };
  // The access mode is flags & 3: 1 and 2 count as writing, 0 and 3 do not. An empty field, a
  // non-octal digit, a missing or misnamed flags line and empty text all give false.
  for (const auto& c : cases) EXPECT_EQ(fdInfoOpenForWriting(c.text), c.writing) << c.text;
}

TEST(ProcOpenFiles, NamesTheExecutableByItsFileName) {
  const struct {
    const char* link;
    bool named;
  } cases[] = {
      {"/usr/lib/node_modules/@openai/codex-linux-x64/vendor/x86_64-unknown-linux-musl/bin/codex", true},
      {"/home/u/.codex/packages/app-server-daemon/releases/0.177.3/bin/codex (deleted)", true},
      {"/usr/bin/codex-code-mode-host", false},
      {"/usr/bin/node", false},
      {"/opt/codex/bin/xcodex", false},
      {"codex", false},
      {"/", false},
  };
  // Only the file name after the last slash counts, with a trailing (deleted) allowed; a bare name
  // with no slash, a longer name ending in it, and the root do not match.
  for (const auto& c : cases) EXPECT_EQ(executableNamed(c.link, "codex"), c.named) << c.link;
}

TEST(ProcOpenFiles, ReadsTheParentAfterTheCommandName) {
  const struct {
    std::string_view stat;
    std::optional<pid_t> parent;
  } cases[] = {
      {"4242 (codex) S 17 4242 4242 0 -1 4194560", 17},
      {"4242 (a) S 1 (b) R 99) S 3 4 5", 3},
      {"4242 (no closing S 17 1", std::nullopt},
      {"4242 (codex) S", std::nullopt},
      {"4242 (codex) S x 1", std::nullopt},
  };
  // The command name may hold spaces and parentheses, so fields are read after the last ')'. In
  // the second row that leaves S 3, making 3 the parent; a missing ')', a missing field or a
  // non-number give nothing.
  for (const auto& c : cases) EXPECT_EQ(statParent(c.stat), c.parent) << c.stat;
}

class OpenFilesOfProcesses : public ::testing::Test {
 protected:
  fs::path file(const char* name) {
    const fs::path path = temp_.path() / "sessions" / name;
    fs::create_directories(path.parent_path());
    std::ofstream(path) << "{}\n";
    return path;
  }
  // Keeps only paths under the sessions folder; the trailing slash keeps out siblings whose names
  // merely begin the same way.
  FileWriters writers(std::string_view executable = "codex") {
    const std::string folder = (temp_.path() / "sessions").string() + "/";
    return files_.writers(executable, [&](std::string_view path) { return path.starts_with(folder); });
  }
  const fs::path& folder() const { return temp_.path(); }

 private:
  testing::TempFolder temp_;
  ProcOpenFiles files_;
};

TEST_F(OpenFilesOfProcesses, FindsTheFilesThatCodexProcessesWrite) {
  const fs::path written = file("written.jsonl");
  const fs::path shared = file("shared.jsonl");
  const fs::path read = file("read.jsonl");
  const fs::path elsewhere = folder() / "outside.jsonl";
  // Held files are opened for writing unless given Access::read; outside.jsonl falls outside the
  // filter.
  HoldingProcess daemon(folder(), "codex", {{written}, {shared}, {read, Access::read}, {elsewhere}});
  HoldingProcess exec(folder(), "codex", {{shared}});
  HoldingProcess other(folder(), "node", {{file("node.jsonl")}});
  const FileWriters found = writers();
  EXPECT_EQ(found,
            (FileWriters{{written.string(), {daemon.pid()}}, {shared.string(), {daemon.pid(), exec.pid()}}}));
  EXPECT_EQ(writers("node"), (FileWriters{{file("node.jsonl").string(), {other.pid()}}}));

  daemon.stop();
  // Once the daemon stops, its files drop out and shared.jsonl keeps only exec.
  EXPECT_EQ(writers(), (FileWriters{{shared.string(), {exec.pid()}}}));
}

TEST_F(OpenFilesOfProcesses, AncestorsRunFromTheParentUp) {
  HoldingProcess codex(folder(), "codex", {});
  ProcOpenFiles files;
  const std::vector<pid_t> chain = files.ancestors(codex.pid());
  ASSERT_GE(chain.size(), 1u);
  // The helper's parent is this test process, and the rest of the chain equals this process's own
  // ancestors, so the chain runs parent first, upward.
  EXPECT_EQ(chain.front(), ::getpid());
  EXPECT_EQ(std::vector<pid_t>(chain.begin() + 1, chain.end()), files.ancestors(::getpid()));
  // A /proc root that does not exist yields an empty chain.
  EXPECT_TRUE(ProcOpenFiles(folder() / "no-proc").ancestors(codex.pid()).empty());
}

TEST_F(OpenFilesOfProcesses, ALinkedPathIsNotTheFileItNames) {
  const fs::path real = file("real.jsonl");
  const fs::path link = folder() / "sessions" / "link.jsonl";
  fs::create_symlink(real, link);
  HoldingProcess codex(folder(), "codex", {{link}});
  // The kernel names the file itself, so only the real path is reported.
  EXPECT_EQ(writers(), (FileWriters{{real.string(), {codex.pid()}}}));
}

TEST_F(OpenFilesOfProcesses, ADeletedFileOrAMissingProcFindsNothing) {
  const fs::path gone = file("gone.jsonl");
  HoldingProcess codex(folder(), "codex", {{gone}});
  // Removing the file while it is held leaves the descriptor on a deleted file, which writers()
  // does not report.
  fs::remove(gone);
  EXPECT_TRUE(writers().empty());
  ProcOpenFiles nowhere(folder() / "no-proc");
  EXPECT_TRUE(nowhere.writers("codex", [](std::string_view) { return true; }).empty());
}

TEST(ProcOpenFiles, WhatCannotBeReadIsLeftOut) {
  // A /proc of its own, with the states a real one passes through while processes come and go.
  testing::TempFolder proc;
  const std::string chat = "/home/u/.codex/sessions/rollout-1.jsonl";
  auto process = [&](const char* pid, std::optional<std::string> exe) {
    fs::create_directories(proc.path() / pid);
    if (exe) fs::create_symlink(*exe, proc.path() / pid / "exe");
    return proc.path() / pid;
  };
  auto descriptor = [&](const fs::path& pid, const char* fd, std::optional<std::string> flags) {
    fs::create_directories(pid / "fd");
    fs::create_directories(pid / "fdinfo");
    // Link targets need not exist, so the chat path can be any string.
    fs::create_symlink(chat, pid / "fd" / fd);
    if (flags) std::ofstream(pid / "fdinfo" / fd) << "pos:\t0\nflags:\t" << *flags << "\nmnt_id:\t28\n";
  };
  descriptor(process("100", "/usr/bin/codex"), "3", "02102002");
  process("101", "/usr/bin/codex");                                 // its descriptors cannot be listed
  process("102", std::nullopt);                                     // a kernel thread, or gone
  descriptor(process("103", "/usr/bin/codex"), "4", std::nullopt);  // ended between the two reads
  descriptor(process("104", "/usr/bin/codex"), "5", "0100000");     // reading only
  descriptor(process("self", "/usr/bin/codex"), "6", "02");         // not a process number
  ProcOpenFiles files(proc.path());
  // Only 100 qualifies: 101 has no fd folder, 102 no exe link, 103 no fdinfo for its descriptor,
  // 104 only reads, and self is not a number.
  EXPECT_EQ(files.writers("codex", [](std::string_view) { return true; }), (FileWriters{{chat, {100}}}));
}

}  // namespace
}  // namespace glowmark
