// tapcap as Wireshark's capture source, with Wireshark's own programs as the client: tshark
// finds it in the personal extcap folder, reads its settings and records two pseudo-terminal
// lines through it until its autostop; sshdump records the same lines across an SSH
// connection to an sshd of the test's own on 127.0.0.1. Every run must end with nothing of
// it left running.
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "testkit/files.h"
#include "testkit/gtest.h"
#include "testkit/journals.h"
#include "testkit/process.h"
#include "testkit/pty_line.h"

namespace e2e {
namespace {

using namespace testkit;

// Wireshark's settings of a user of the test's own: the personal extcap folder holds tapcap.
struct wireshark_home {
  scratch_dir dir;
  std::string config = dir.file("config");
  wireshark_home() {
    for (const char* sub : {"", "/wireshark", "/wireshark/extcap"})
      ::mkdir((config + sub).c_str(), 0700);
    std::string link = config + "/wireshark/extcap/tapcap";
    EXPECT_EQ(::symlink(binary("tapcap").c_str(), link.c_str()), 0) << std::strerror(errno);
  }
  // A Wireshark program run as this user, no agent of the caller's reachable.
  std::vector<std::string> command(std::vector<std::string> argv) const {
    std::vector<std::string> all = {"env", "-u", "SSH_AUTH_SOCK", "HOME=" + dir.path(),
                                    "XDG_CONFIG_HOME=" + config};
    all.insert(all.end(), argv.begin(), argv.end());
    return all;
  }
};

// The tapcap processes that record device: none once a run has ended.
std::vector<pid_t> tapcaps_on(const std::string& device) {
  std::vector<pid_t> found;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return found;
  while (dirent* e = ::readdir(proc)) {
    pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string cmdline =
        read_file("/proc/" + std::string(e->d_name) + "/cmdline").value_or(std::string());
    std::vector<std::string> words;
    std::istringstream in(cmdline);
    for (std::string w; std::getline(in, w, '\0');) words.push_back(w);
    if (words.empty() || words[0].find("tapcap") == std::string::npos) continue;
    for (const std::string& w : words)
      if (w.find(device) != std::string::npos) found.push_back(pid);
  }
  ::closedir(proc);
  return found;
}

launch with_args(std::vector<std::string> args, int stdout_fd = -1) {
  launch how;
  how.args = std::move(args);
  how.stdout_fd = stdout_fd;
  return how;
}

std::string bytes_of(const std::vector<journal_packet>& packets, const std::string& interface) {
  std::string s;
  for (const journal_packet& p : packets)
    if (p.interface == interface) s += p.bytes;
  return s;
}

// tshark finds the file whole, and the same packets as our reader, on the same interfaces.
void expect_whole(const std::string& path, const std::vector<journal_packet>& ours) {
  said s = run_helper({"tshark", "-r", path, "-T", "fields", "-e", "frame.interface_name"});
  EXPECT_TRUE(exited_with(s.end, 0)) << s.err;
  EXPECT_EQ(s.err, "");
  std::string names;
  for (const journal_packet& p : ours) names += p.interface + "\n";
  EXPECT_EQ(s.out, names);
}

// Two lines of traffic: every byte value on the first, a request and its answer on the second.
struct two_lines {
  pty_line one, two;
  std::string first, second = "AT+CSQ\r\n+CSQ: 17,99\r\nOK\r\n";
  two_lines() {
    for (int b = 0; b < 256; ++b) first += static_cast<char>(b);
  }
  // Once the recorder has set both lines up: sends, and waits until it has read them.
  void send_when_recorded() {
    ASSERT_TRUE(eventually([&] { return one.programmed() && two.programmed(); }, 60s))
        << "the lines were never opened";
    ASSERT_TRUE(one.write(first));
    ASSERT_TRUE(eventually([&] { return one.pending() == 0; }, 60s));
    ASSERT_TRUE(two.write(second));
    ASSERT_TRUE(eventually([&] { return two.pending() == 0; }, 60s));
  }
  void expect_recorded(const std::string& journal, const std::string& one_name,
                       const std::string& two_name) {
    journal_reading r = read_journal(journal);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(bytes_of(r.packets, one_name + " " + one.path()), first);
    EXPECT_EQ(bytes_of(r.packets, two_name + " " + two.path()), second);
    expect_whole(journal, r.packets);
  }
  void expect_nothing_left() {
    if (eventually([&] { return tapcaps_on(one.path()).empty(); }, 30s)) return;
    // Failed: the run this test made is ended here, not left to the machine.
    for (pid_t pid : tapcaps_on(one.path())) {
      ADD_FAILURE() << "tapcap still runs: pid " << pid;
      ::kill(pid, SIGKILL);
    }
  }
};

// tshark's autostop, long enough for the traffic to be sent and delivered on a loaded machine;
// the test waits for the run's end, never for the time itself.
std::string autostop() {
  return "duration:" + std::to_string(scaled(std::chrono::milliseconds(8000)).count() / 1000);
}

TEST(TapcapExtcap, TsharkListsTheInterfaceAndItsSettings) {
  wireshark_home home;
  said listed = run_helper(home.command({"tshark", "-D"}));
  ASSERT_TRUE(exited_with(listed.end, 0)) << listed.err;
  EXPECT_TRUE(std::regex_search(listed.out, std::regex(R"((^|\n)\d+\. tapcap \(serial lines\)\n)")))
      << listed.out;

  // The settings as Wireshark registered them, each with its default.
  said prefs = run_helper(home.command({"tshark", "-G", "currentprefs"}));
  ASSERT_TRUE(exited_with(prefs.end, 0)) << prefs.err;
  for (const char* line :
       {"#extcap.tapcap.devices: \n", "#extcap.tapcap.chosen: \n", "#extcap.tapcap.rate: 9600\n",
        "#extcap.tapcap.format: 8N1\n", "#extcap.tapcap.gap: auto\n"})
    EXPECT_NE(prefs.out.find(line), std::string::npos) << line << prefs.out;
}

TEST(TapcapExtcap, ItsConfigurationNamesEveryArgumentWithTypeDefaultAndHelp) {
  piped_result r = run_piped(
      binary("tapcap"),
      with_args({"--extcap-interface", "tapcap", "--extcap-config", "--extcap-version=4.0"}));
  ASSERT_TRUE(exited_with(r.exit, 0)) << r.err;
  EXPECT_EQ(r.err, "");
  std::istringstream in(r.out);
  std::vector<std::string> calls;
  static const std::regex arg(
      R"(arg \{number=(\d+)\}\{call=(--[a-z]+)\}\{display=[^{}]+\}\{type=([a-z]+)\})"
      R"(\{tooltip=[^{}]{20,}\}.*\{default=([^{}]*)\}.*)");
  static const std::regex value(R"(value \{arg=1\}\{value=/dev/[^{}]+\}\{display=[^{}]+\}.*)");
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, arg)) {
      EXPECT_EQ(m[1], std::to_string(calls.size()));
      calls.push_back(m[2].str() + " " + m[3].str() + " " + m[4].str());
    } else {
      EXPECT_TRUE(std::regex_match(line, value)) << line;
    }
  }
  EXPECT_EQ(calls, (std::vector<std::string>{"--devices string ", "--chosen multicheck ",
                                             "--rate unsigned 9600", "--format string 8N1",
                                             "--gap string auto"}));
}

TEST(TapcapExtcap, TsharkRecordsTwoLinesExactlyUntilItsAutostop) {
  wireshark_home home;
  two_lines lines;
  std::string out = home.dir.file("out.pcapng");
  child tshark(
      home.command({"tshark", "-i", "tapcap", "-o",
                    "extcap.tapcap.devices:" + lines.one.path() + "=PLC " + lines.two.path(), "-o",
                    "extcap.tapcap.rate:9600", "-a", autostop(), "-w", out}),
      "/dev/null", "/dev/null", home.dir.file("err"));
  lines.send_when_recorded();
  ASSERT_TRUE(eventually([&] { return !tshark.running(); }, 120s));
  EXPECT_TRUE(exited_with(tshark.wait(), 0)) << read_file(home.dir.file("err")).value_or("");
  lines.expect_recorded(out, "PLC", "LINE2");
  lines.expect_nothing_left();
}

// Wireshark stops an extcap by a signal or by closing the FIFO; either way the journal in the
// FIFO ends whole and tapcap ends, though the lines have been silent since.
TEST(TapcapExtcap, ACaptureEndsWholeWhenStoppedOrItsReaderGoes) {
  for (bool by_signal : {true, false}) {
    SCOPED_TRACE(by_signal ? "stopped by SIGTERM" : "its reader gone");
    scratch_dir dir;
    std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    pty_line line;
    piped_program tapcap(binary("tapcap"), with_args({"--capture", "--extcap-interface", "tapcap",
                                                      "--fifo", fifo, "--devices", line.path()}));
    // Started before its reader, as Wireshark may start it.
    int fd = -1;
    ASSERT_TRUE(eventually([&] {
      fd = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
      return fd >= 0;
    }));
    ASSERT_TRUE(eventually([&] { return line.programmed(); }, 60s));
    ASSERT_TRUE(line.write("ping\r\n"));
    std::string journal;
    auto read_some = [&] {
      char buf[4096];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) journal.append(buf, static_cast<size_t>(n));
      return n == 0;  // the writer has closed it
    };
    // The packet has come once our reader sees the bytes in it.
    ASSERT_TRUE(eventually([&] {
      read_some();
      return journal.find("ping\r\n") != std::string::npos;
    }));
    if (by_signal) {
      ::kill(tapcap.pid(), SIGTERM);
      ASSERT_TRUE(eventually(read_some, 60s));
      exit_result end = tapcap.wait_exit();
      EXPECT_TRUE(killed_by(end, SIGTERM)) << tapcap.err();
      write_file(dir.file("journal.pcapng"), journal);
      journal_reading r = read_journal(dir.file("journal.pcapng"));
      EXPECT_EQ(r.error, "");
      EXPECT_EQ(bytes_of(r.packets, "LINE1 " + line.path()), "ping\r\n");
    } else {
      ::close(fd);
      fd = -1;
      exit_result end = tapcap.wait_exit();
      EXPECT_TRUE(exited_with(end, 0)) << tapcap.err();
    }
    EXPECT_EQ(tapcap.err(), "");
    if (fd >= 0) ::close(fd);
  }
}

// The same with tapcap's own -w -, the way a remote run is read through ssh.
TEST(TapcapExtcap, ARunToAPipeEndsWhenItsReaderGoes) {
  pty_line line;
  int p[2];
  ASSERT_EQ(::pipe2(p, O_CLOEXEC), 0);
  piped_program tapcap(binary("tapcap"),
                       with_args({"--rate", "19200", "-q", "-w", "-", line.path()}, p[1]));
  ::close(p[1]);
  ASSERT_TRUE(eventually([&] { return line.programmed(); }, 60s));
  char head[64];
  ASSERT_GT(::read(p[0], head, sizeof head), 0);  // the section's start
  ::close(p[0]);
  EXPECT_TRUE(exited_with(tapcap.wait_exit(), 0)) << tapcap.err();
  EXPECT_EQ(tapcap.err(), "");
}

uint64_t nanoseconds(const std::string& seconds) {
  size_t dot = seconds.find('.');
  uint64_t ns = std::stoull(seconds.substr(0, dot)) * 1000000000u;
  if (dot != std::string::npos)
    ns += std::stoull((seconds.substr(dot + 1) + "000000000").substr(0, 9));
  return ns;
}

std::vector<std::vector<std::string>> rows_of(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::vector<std::string> row;
    std::istringstream fields(line);
    for (std::string f; std::getline(fields, f, '\t');) row.push_back(f);
    if (!line.empty() && line.back() == '\t') row.push_back("");
    rows.push_back(row);
  }
  return rows;
}

// The profile that ships for journals, with its plugin, opens one readable at once: each
// packet's line in a column, the time since that line's previous packet, the payload decoded
// as the DLT_USER row says, and each line in its colour.
TEST(TapcapExtcap, TheSerialProfileShowsWhoSaidWhatAndWhen) {
  wireshark_home home;
  std::string profile = home.config + "/wireshark/profiles";
  std::string plugins = home.dir.path() + "/.local/lib/wireshark/plugins";
  for (const std::string& d :
       {profile, profile + "/serial", home.dir.path() + "/.local", home.dir.path() + "/.local/lib",
        home.dir.path() + "/.local/lib/wireshark", plugins})
    ::mkdir(d.c_str(), 0700);
  for (const char* name : {"preferences", "colorfilters", "user_dlts"}) {
    std::optional<std::string> file =
        read_file(std::string(WIRESHARK_DIR "/profiles/serial/") + name);
    ASSERT_TRUE(file) << name;
    write_file(profile + "/serial/" + name, *file);
  }
  write_file(plugins + "/tapline.lua", read_file(WIRESHARK_DIR "/tapline.lua").value_or(""));

  pty_line modem, host;
  std::string journal = home.dir.file("journal.pcapng");
  piped_program tapcap(binary("tapcap"),
                       with_args({"-q", "--gap", "2", "-w", journal, modem.path() + "=MODEM",
                                  host.path() + "=HOST"}));
  ASSERT_TRUE(eventually([&] { return modem.programmed() && host.programmed(); }, 60s));
  // A request and its answer, three times. A packet ends at its line's silence longer than
  // the gap (2 ms): the test keeps each line silent for 20 ms after tapcap has read it.
  auto said_after_silence = [&](pty_line& line, const char* bytes) {
    auto read = std::chrono::steady_clock::now();
    std::this_thread::sleep_until(read + 20ms);
    ASSERT_TRUE(line.write(bytes));
    ASSERT_TRUE(eventually([&] { return line.pending() == 0; }, 60s));
  };
  for (int round = 0; round < 3; ++round) {
    said_after_silence(modem, "AT+CSQ\r");
    said_after_silence(host, "+CSQ: 17,99\r\nOK\r\n");
  }
  ::kill(tapcap.pid(), SIGTERM);
  tapcap.wait_exit();

  said s = run_helper(home.command({"tshark", "-C",
                                    "serial", "--color",
                                    "-r",     journal,
                                    "-T",     "fields",
                                    "-e",     "frame.interface_name",
                                    "-e",     "frame.time_epoch",
                                    "-e",     "tapline.previous",
                                    "-e",     "tapline.since",
                                    "-e",     "frame.coloring_rule.name",
                                    "-e",     "_ws.expert.message",
                                    "-e",     "data.text"}));
  ASSERT_TRUE(exited_with(s.end, 0)) << s.err;
  EXPECT_EQ(s.err, "");
  auto rows = rows_of(s.out);
  ASSERT_EQ(rows.size(), 6u) << s.out;
  std::map<std::string, size_t> latest;  // interface: packet number
  for (size_t k = 0; k < rows.size(); ++k) {
    const auto& r = rows[k];
    ASSERT_EQ(r.size(), 7u) << s.out;
    SCOPED_TRACE("packet " + std::to_string(k + 1));
    bool is_modem = k % 2 == 0;
    EXPECT_EQ(r[0], (is_modem ? "MODEM " + modem.path() : "HOST " + host.path()));
    if (latest.count(r[0])) {
      size_t previous = latest[r[0]];
      EXPECT_EQ(r[2], std::to_string(previous));
      EXPECT_EQ(nanoseconds(r[3]), nanoseconds(r[1]) - nanoseconds(rows[previous - 1][1]));
    } else {
      EXPECT_EQ(r[2], "");
      EXPECT_EQ(r[3], "");
    }
    latest[r[0]] = k + 1;
    EXPECT_EQ(r[4], is_modem ? "Line 1" : "Line 2");
    EXPECT_EQ(r[5], "");  // decoded: no complaint of a link type not handled
    EXPECT_EQ(r[6], is_modem ? "AT+CSQ\\r" : "+CSQ: 17,99\\r\\nOK\\r\\n");
  }
  // The packet list's own columns: the line and the time since its last packet among them.
  said list = run_helper(home.command({"tshark", "-C", "serial", "-r", journal}));
  ASSERT_TRUE(exited_with(list.end, 0)) << list.err;
  std::istringstream in(list.out);
  std::vector<std::string> shown;
  for (std::string line; std::getline(in, line);) shown.push_back(line);
  ASSERT_EQ(shown.size(), 6u) << list.out;
  EXPECT_NE(shown[0].find(" MODEM " + modem.path() + " "), std::string::npos) << shown[0];
  EXPECT_NE(shown[3].find(" HOST " + host.path() + " " + rows[3][3] + " "), std::string::npos)
      << shown[3];
}

// An sshd of the test's own on 127.0.0.1, its own keys and port, that lets the caller in by a
// key of its own; skip says why where it cannot run.
struct ssh_server {
  scratch_dir dir;
  int port = 0;
  std::string skip;
  std::string client_key = dir.file("client_key");
  std::unique_ptr<child> sshd;

  ssh_server() {
    const char* sshd_path = "/usr/sbin/sshd";
    if (::access(sshd_path, X_OK) != 0) {
      skip = "no sshd (openssh-server) on this machine";
      return;
    }
    for (const std::string& key : {dir.file("host_key"), client_key}) {
      said s = run_helper({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key});
      if (!exited_with(s.end, 0)) {
        skip = "ssh-keygen failed: " + s.err;
        return;
      }
    }
    write_file(dir.file("authorized_keys"), read_file(client_key + ".pub").value_or(""));
    port = free_port();
    write_file(dir.file("sshd_config"),
               "Port " + std::to_string(port) + "\nListenAddress 127.0.0.1\nHostKey " +
                   dir.file("host_key") + "\nAuthorizedKeysFile " + dir.file("authorized_keys") +
                   "\nPidFile " + dir.file("sshd.pid") +
                   "\nStrictModes no\nUsePAM no\nPasswordAuthentication no\n"
                   "KbdInteractiveAuthentication no\nPubkeyAuthentication yes\n"
                   "PermitRootLogin prohibit-password\n");
    said checked = run_helper({sshd_path, "-t", "-f", dir.file("sshd_config")});
    if (!exited_with(checked.end, 0)) {
      skip = "sshd cannot run here: " + checked.err;
      return;
    }
    sshd = std::make_unique<child>(
        std::vector<std::string>{sshd_path, "-D", "-e", "-f", dir.file("sshd_config")}, "/dev/null",
        "/dev/null", dir.file("sshd.log"));
    if (!eventually([&] { return !sshd->running() || accepts(); }, 60s) || !sshd->running())
      skip = "sshd did not start: " + read_file(dir.file("sshd.log")).value_or("");
  }

  bool accepts() const {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(s);
    return ok;
  }
  static int free_port() {
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size);
    ::close(s);
    return ntohs(a.sin_port);
  }
};

std::string user_name() {
  said s = run_helper({"id", "-un"});
  return s.out.substr(0, s.out.find('\n'));
}

TEST(TapcapExtcap, SshdumpRecordsTheLinesOfAMachineAcrossTheNetwork) {
  // Where this Wireshark keeps its own extcap programs.
  said folders = run_helper({"tshark", "-G", "folders"});
  std::smatch m;
  std::string sshdump;
  if (std::regex_search(folders.out, m, std::regex("Extcap path:\\s*([^\\n]+)")))
    sshdump = m[1].str() + "/sshdump";
  if (sshdump.empty() || ::access(sshdump.c_str(), X_OK) != 0)
    GTEST_SKIP() << "no sshdump (wireshark-common) here: " << folders.out;
  ssh_server server;
  if (!server.skip.empty()) GTEST_SKIP() << server.skip;
  wireshark_home home;
  two_lines lines;
  std::string out = home.dir.file("remote.pcapng");
  std::string command =
      binary("tapcap") + " --rate 19200 -w - " + lines.one.path() + " " + lines.two.path();
  child tshark(
      home.command({"tshark", "-i", "sshdump", "-o", "extcap.sshdump.remotehost:127.0.0.1", "-o",
                    "extcap.sshdump.remoteport:" + std::to_string(server.port), "-o",
                    "extcap.sshdump.remoteusername:" + user_name(), "-o",
                    "extcap.sshdump.sshkey:" + server.client_key, "-o",
                    "extcap.sshdump.remotecapturecommandselect:other", "-o",
                    "extcap.sshdump.remotecapturecommand:" + command, "-a", autostop(), "-w", out}),
      "/dev/null", "/dev/null", home.dir.file("err"));
  lines.send_when_recorded();
  ASSERT_TRUE(eventually([&] { return !tshark.running(); }, 120s));
  EXPECT_TRUE(exited_with(tshark.wait(), 0)) << read_file(home.dir.file("err")).value_or("");
  lines.expect_recorded(out, "LINE1", "LINE2");
  // The remote run ends once the connection has gone, the lines silent.
  lines.expect_nothing_left();
}

}  // namespace
}  // namespace e2e
