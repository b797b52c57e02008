// The stand-in's state folder is the user's alone: private modes whatever
// the umask, no folder that someone else could steer, and no link ever
// followed inside it.
#include "links.hpp"
#include "standin_vesk.hpp"

#include <race/support/fs.hpp>
#include <race/support/os.hpp>
#include <race/support/process.hpp>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using namespace race::testing;

bool has(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// Gives the folder to another user (nobody); false where this process may
// not (it is not root) or the system has no chown.
bool give_away(const fs::path &folder) {
  if (race::platform_is_windows()) {
    return false;
  }
  race::Command chown("/bin/chown");
  // The user is given as a number, so chown needs no account of that name in the system's user
  // list. Where the process may not change owners, chown exits with a code other than 0 and the
  // caller skips its test.
  chown.args = {"65534", race::path_to_utf8(folder)};
  chown.set_stdio(race::Stdio::null, race::Stdio::pipe, race::Stdio::pipe);
  return race::run(chown, 10s).exit_code == 0;
}

// The fixture only names state_ and does not create it, so each test first puts its own folder or
// link at that path and then runs the commands on it.
class StateFolder : public Vesk {
protected:
  // Every command meets a state folder that another user could steer: each
  // refuses it with the complaint and touches nothing.
  void expect_every_command_refuses(const std::string &complaint) {
    // The id has the right form, and it comes from the environment because the hook check below
    // gets an empty input. The complaint can then be about the folder and not about a missing
    // session.
    const EnvList env = {{"VESK_SESSION_ID", "0123456789abcdef0123456789abcdef"}};
    Running listener(listen_command("run"));
    // A listener that accepted the folder would keep running, and the result would be nothing
    // instead of 1. Once the code is there the output threads are joined, so the errors read next
    // are complete.
    EXPECT_EQ(listener.exit_code_within(10s), 1);
    EXPECT_TRUE(has(listener.errors(), complaint)) << listener.errors();
    for (const std::vector<std::string> &args :
         std::vector<std::vector<std::string>>{{"send", "run", "s"}, {"stop", "run"}}) {
      // The body is not empty because an empty message also ends in exit code 1. The complaint
      // check then tells the two refusals apart.
      const race::Output refused = run(args, "body\n");
      EXPECT_EQ(refused.exit_code, 1) << args.front();
      EXPECT_TRUE(has(refused.err, complaint)) << refused.err;
    }
    const race::Output hook = run({"hook-check"}, "", env);
    // The hook check exits 0 even when it refuses the folder, so its complaint is the only sign of
    // the refusal.
    EXPECT_EQ(hook.exit_code, 0);
    EXPECT_TRUE(has(hook.err, complaint)) << hook.err;
  }
};

TEST_F(StateFolder, FoldersAreOnlyTheUsersAndFilesTooWhateverTheUmask) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "POSIX modes; on Windows the folders inherit the access of the user's profile";
  }
  // A umask takes bits away from the modes a program asks for. With 277 a folder asked for as 0777
  // comes out as 0500, which its own user cannot write to; with 000 nothing is taken away and it
  // stays open to everyone. Passing all three needs modes that do not depend on the umask.
  for (const char *umask : {"022", "000", "277"}) {
    SCOPED_TRACE(std::string("umask ") + umask);
    // Each round gets a fresh folder, so modes left by an earlier umask cannot count. The fixture
    // reads state_ when it builds a command, so every command from here on uses the new folder.
    state_ = home_.path() / (std::string("state-") + umask);
    // The shell sets the umask and then replaces itself with vesk, which inherits it. Through the
    // && vesk does not start at all if the umask could not be set.
    const std::string prefix = std::string("umask ") + umask + " &&";
    const auto in_umask = [&](std::vector<std::string> args, const std::string &input = "",
                              const EnvList &env = {}) {
      return run_command(in_shell(vesk(std::move(args), env), prefix), input);
    };
    auto listener = std::make_unique<Running>(in_shell(listen_command("run", "5000"), prefix));
    // This waits for info.json, so the listener has set up the run before it is killed on the next
    // line.
    const std::string session = session_of("run");
    listener.reset(); // killed: what it leaves behind counts too
    ASSERT_EQ(in_umask({"send", "run", "s"}, "pending\n").exit_code, 0);
    ASSERT_EQ(in_umask({"send", "run", "s"}, "more\n").exit_code, 0);
    EXPECT_EQ(in_umask({"stop", "run"}).exit_code, 0);
    EXPECT_EQ(in_umask({"hook-check"}, hook_input(session)).out, "pending\nmore\n");
    // The hook check has already taken the first two messages. This one stays pending, so the walk
    // below also meets the file of a message.
    ASSERT_EQ(in_umask({"send", "run", "s"}, "left\n").exit_code, 0);

    // The recursive walk yields only what lies under state_, so the folder itself is added by
    // hand.
    std::vector<fs::path> paths = {state_};
    for (const auto &entry : fs::recursive_directory_iterator(state_)) {
      paths.push_back(entry.path());
    }
    for (const fs::path &path : paths) {
      // symlink_status looks at the entry itself and does not follow a link. The modes must match
      // exactly, 0700 for a folder and 0600 for anything else, so a bit missing for the owner
      // fails as well as one too many.
      const fs::file_status status = fs::symlink_status(path);
      const fs::perms wanted = fs::is_directory(status)
                                   ? fs::perms::owner_all
                                   : fs::perms::owner_read | fs::perms::owner_write;
      EXPECT_EQ(status.permissions(), wanted) << path;
    }
  }
}

TEST_F(StateFolder, ALinkIsRefused) {
  const fs::path elsewhere = home_.path() / "elsewhere";
  fs::create_directory(elsewhere);
  if (!make_link(elsewhere, state_)) {
    GTEST_SKIP() << "this system cannot make a link to a folder here";
  }
  expect_every_command_refuses("is a symbolic link");
  // A command that wrote first and refused afterwards would have left something behind the link.
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(StateFolder, AFolderThatGroupOrOthersMayWriteToIsRefused) {
  if (race::platform_is_windows()) {
    GTEST_SKIP() << "POSIX modes; on Windows the folders inherit the access of the user's profile";
  }
  using fs::perms;
  // In octal these are 0770, 0707, 1777 and 0720. The third is the mode of a shared temporary
  // folder, where the sticky bit limits deletion but still lets others create files; the last
  // grants the group nothing but the write bit.
  for (const perms mode :
       {perms::owner_all | perms::group_all, perms::owner_all | perms::others_all,
        perms::all | perms::sticky_bit, perms::owner_all | perms::group_write}) {
    // The trace shows the mode in decimal: 0770 appears as 504.
    SCOPED_TRACE(static_cast<int>(mode));
    fs::create_directory(state_);
    // The mode is set in a step of its own because the one given at creation passes through the
    // test's umask, which could remove the very write bits under test.
    fs::permissions(state_, mode);
    expect_every_command_refuses("its group or others may write to it");
    EXPECT_TRUE(fs::is_empty(state_));
    fs::remove(state_);
  }
}

TEST_F(StateFolder, AFolderOfAnotherUserIsRefused) {
  fs::create_directory(state_);
  // With mode 0700 nobody else may write to the folder, which leaves its owner as the reason to
  // refuse it.
  fs::permissions(state_, fs::perms::owner_all);
  if (!give_away(state_)) {
    GTEST_SKIP() << "only root can give a folder to another user, and this test runs as "
                    "another user (or on Windows)";
  }
  expect_every_command_refuses("belongs to user 65534");
  EXPECT_TRUE(fs::is_empty(state_));
}

// A link planted in the state folder, and a command that meets it.
struct PlantedLink {
  const char *where;
  // Plants the link; the run "run" exists by then, and "elsewhere" is an
  // empty folder outside.
  std::function<void(const fs::path &run, const fs::path &elsewhere)> plant;
};

TEST_F(StateFolder, ALinkPlantedInsideIsNeverFollowed) {
  const fs::path elsewhere = home_.path() / "elsewhere";
  const auto replace_by_link = [&](const fs::path &path) {
    // A link cannot be made where something already exists, so the real folder and its contents go
    // first.
    fs::remove_all(path);
    ASSERT_TRUE(make_link(elsewhere, path)) << path;
  };
  const std::vector<PlantedLink> links = {
      {"the run folder", [&](const fs::path &run, const fs::path &) { replace_by_link(run); }},
      {"the tool folder",
       [&](const fs::path &run, const fs::path &) { replace_by_link(run.parent_path()); }},
      {"the sessions folder",
       [&](const fs::path &run, const fs::path &) {
         replace_by_link(run.parent_path() / ".sessions");
       }},
      {"the inbox",
       [&](const fs::path &run, const fs::path &outside) {
         // The linked inbox has something to offer: a listener that followed the link could print
         // this file or remove it. The empty output and the unchanged snapshot below rule out
         // both.
         race::write_file(outside / "00000000000000000001-0000000001-0000000000000001", "stolen");
         replace_by_link(run / "inbox");
       }},
  };
  fs::create_directory(home_.path() / "probe");
  // The probe runs before the loop because the planting asserts that its links can be made; a
  // system without links has to skip here.
  if (!make_link(home_.path() / "probe", home_.path() / "probe-link")) {
    GTEST_SKIP() << "this system cannot make a link to a folder here";
  }
  for (const PlantedLink &link : links) {
    SCOPED_TRACE(link.where);
    make_run("run");
    fs::create_directory(elsewhere);
    link.plant(run_path("run"), elsewhere);
    // Taken after the planting, so the file laid out for the inbox case belongs to the expected
    // content.
    const auto before = snapshot(elsewhere);

    Running listener(listen_command("run"));
    EXPECT_EQ(listener.exit_code_within(10s), 1);
    EXPECT_TRUE(has(listener.errors(), "is a symbolic link")) << listener.errors();
    EXPECT_EQ(listener.output(), "");
    EXPECT_EQ(snapshot(elsewhere), before);
    fs::remove_all(elsewhere);
    // remove_all deletes a link itself and never what it points to. The next round then builds its
    // run from nothing.
    fs::remove_all(state_);
  }
}

TEST_F(StateFolder, ASessionThatIsALinkLeadsNowhere) {
  make_run("run");
  ASSERT_EQ(run({"send", "run", "s"}, "pending\n").exit_code, 0);
  const std::string session = "0123456789abcdef0123456789abcdef";
  // If the link were followed, the hook check would read the run's name here and could print the
  // pending message. The empty output below shows that it did not.
  race::write_file(home_.path() / "names-the-run", "run");
  if (!make_link(home_.path() / "names-the-run", state_ / "veskery" / ".sessions" / session)) {
    GTEST_SKIP() << "this system cannot make a link to a file here";
  }

  const race::Output hook = hook_check(session);

  EXPECT_EQ(hook.exit_code, 0);
  EXPECT_EQ(hook.out, "");
  EXPECT_TRUE(has(hook.err, "is a symbolic link")) << hook.err;
}

TEST_F(StateFolder, StopNeverWritesThroughALinkedStopRequest) {
  make_run("run");
  const fs::path listeners = run_path("run") / "listeners";
  const fs::path victim = home_.path() / "victim";
  const fs::path not_yet = home_.path() / "not-yet";
  race::write_file(victim, "precious");
  // The two links cover two ways to do harm: a write through the first would overwrite an existing
  // file, and one through the second would create a file that was not there.
  if (!make_link(victim, listeners / "0123.stop") || !make_link(not_yet, listeners / "4567.stop")) {
    GTEST_SKIP() << "this system cannot make a link to a file here";
  }
  // Two listeners that stop would ask to exit, for a while.
  const auto first = hold_listener_lock(listeners, "0123", 2s);
  const auto second = hold_listener_lock(listeners, "4567", 2s);

  const race::Output stopped = run({"stop", "run"});

  EXPECT_EQ(stopped.exit_code, 1);
  EXPECT_TRUE(has(stopped.err, "is a symbolic link")) << stopped.err;
  EXPECT_EQ(race::read_file(victim), "precious");
  EXPECT_FALSE(fs::exists(not_yet));
}

} // namespace
