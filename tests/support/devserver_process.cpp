/*
 * Starts the development server program from the build tree with its stdout on a pipe, reads the
 * port it prints as its first line, and signals, waits for or kills the child; a pid of -1 turns
 * all three into no-ops. seed_accounts appends account records to a state file of one JSON object
 * per line by copying an existing account.
 */
#include "devserver_process.h"

#include <boost/json.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

extern char** environ;

namespace quorin::test {

namespace {

const std::string kServerProgram = std::string(QUORIN_BINARY_DIR) + "/tools/quorin-devserver";

}  // namespace

DevServerProcess::DevServerProcess(std::vector<std::string> args, const std::string& stderr_path) {
    args.insert(args.begin(), kServerProgram);
    std::vector<char*> argv;
    // argv points into `args`, which outlives the spawn.
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The pipe is close-on-exec, but dup2 onto descriptor 1 clears that flag, so only stdout keeps
    // the write end.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    if (!stderr_path.empty())
        posix_spawn_file_actions_addopen(&actions, 2, stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    int rc = posix_spawn(&pid_, kServerProgram.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    // The write end was closed above so that reads see end of file once the child exits.
    stdout_ = out[0];
    if (rc != 0) pid_ = -1;
}

DevServerProcess::~DevServerProcess() {
    kill();
    if (stdout_ >= 0) ::close(stdout_);
}

std::uint16_t DevServerProcess::port() {
    if (port_) return *port_;
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
        pollfd p{stdout_, POLLIN, 0};
        // One byte at a time, so nothing past the first line leaves the pipe; a 60 s silence, end
        // of file or error caches port 0.
        if (::poll(&p, 1, 60000) <= 0 || ::read(stdout_, &c, 1) != 1) return *(port_ = 0);
        line.push_back(c);
    }
    // A line such as "41234\n" gives 41234; a line not starting with a number makes std::stoi
    // throw.
    return *(port_ = static_cast<std::uint16_t>(std::stoi(line)));
}

// A pid of -1 would signal or reap every process we may touch.
void DevServerProcess::signal(int number) {
    if (pid_ > 0) ::kill(pid_, number);
}

int DevServerProcess::wait() {
    if (pid_ <= 0) return -1;
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // -1 also when the child died from a signal; clearing pid_ makes the later kill() a no-op.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

void DevServerProcess::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

bool seed_accounts(const std::filesystem::path& state, std::uint64_t first_id, int count) {
    std::ifstream in(state);
    std::string line;
    boost::json::object model;
    while (std::getline(in, line)) {
        boost::system::error_code error;
        boost::json::value value = boost::json::parse(line, error);
        // The last account line in the file becomes the model; none gives false.
        if (!error && value.is_object() && value.as_object().contains("kind") && value.at("kind") == "account")
            model = value.as_object();
    }
    in.close();
    if (model.empty()) return false;
    std::ofstream out(state, std::ios::app);
    for (int i = 0; i < count; ++i) {
        boost::json::object o = model;
        // first_id 100 with count 3 writes ids 100, 101 and 102, each with a name ending in its
        // id.
        o["id"] = first_id + static_cast<std::uint64_t>(i);
        o["name"] = "участник-" + std::to_string(first_id + static_cast<std::uint64_t>(i));
        out << boost::json::serialize(o) << "\n";
    }
    return static_cast<bool>(out);
}

}  // namespace quorin::test
