// The settings file against the real gateway: files that must not be read (and are never
// written), --config, a write-back through a link and onto a full disk, inline comments and
// typos, a console that cannot start, and what --check-config finds in each case. Every run is
// bounded: a gateway that hung on a file would fail its wait, not the suite.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "e2e/FaultSupport.h"
#include "e2e/Harness.h"

namespace {

namespace fs = std::filesystem;

struct TRun {
  std::optional<int> code;
  std::string out;  // standard output and error, line by line
  bool Says(const std::string& text) const { return out.find(text) != std::string::npos; }
};

TRun RunToEnd(const std::string& cwd, const std::vector<std::string>& args,
              const std::string& program = TAVRELH5_BIN) {
  TProcess p(program, args, cwd);
  TRun run;
  run.code = p.WaitExit(5s);
  p.WaitForLine("\x01never", 100ms);  // let the reader take the last lines
  for (const std::string& line : p.Lines()) run.out += line + "\n";
  return run;
}

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

std::string LogFiles(const TTempDir& dir) {
  std::string logs;
  if (!fs::exists(dir.File("Log"))) return logs;
  for (auto& f : fs::recursive_directory_iterator(dir.File("Log")))
    if (f.is_regular_file()) logs += ReadFile(f.path());
  return logs;
}

// A settings file a start would take as it is, on free ports.
std::string CompleteIni(uint16_t gatePort, uint16_t consolePort) {
  return "[Tavrel]\nGateAddr=0.0.0.0\nGatePort=" + std::to_string(gatePort) +
         "\nServerAddr=127.0.0.1\nServerPort=" + std::to_string(FreePort()) +
         "\nIpCount=5\nServerCheckMsgByte=8192\nClientMsgByte=8192\nServerCheckTime=180000\n"
         "ClientMsgBuffByte=10485760\nServerMsgBuffByte=1048576\nConnectOutTime=15\nOpenSSL=0\n"
         "[Console]\nAddr=127.0.0.1\nPort=" +
         std::to_string(consolePort) +
         "\nToken=\n[TLS]\nCertFile=Tavrel.crt\nKeyFile=Tavrel.key\n[Proxy]\nTrusted=\n"
         "[Listen]\nAddr=127.0.0.1\n[Run]\nFlush=event\nSessions=1000\nIoThreads=0\n[Admission]"
         "\nConnectRate=0\n"
         "ConnectBurst=0\n[Limits]\nClientBytes=536870912\n";
}

TEST(SettingsFile, FilesThatCannotBeReadRefuseTheStartAndTheCheckAndAreLeftAlone) {
  struct TCase {
    const char* name;
    std::function<void(const std::string& path)> make;
    std::string why;
  };
  const std::vector<TCase> cases{
      {"directory", [](const std::string& p) { fs::create_directory(p); }, "is a directory"},
      // A blocking open would wait for a writer for ever.
      {"fifo", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); },
       "is not a regular file"},
      {"device", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "is not a regular file"},
      {"oversize",
       [](const std::string& p) { WriteFile(p, "[Tavrel]\n" + std::string(1 << 20, ';')); },
       "is larger than 1048576 bytes"},
      {"unreadable",
       [](const std::string& p) {
         WriteFile(p, "[Tavrel]\nGatePort=7400\n");
         fs::permissions(p, fs::perms::none);
       },
       "cannot be read: Permission denied"},
  };
  for (const TCase& c : cases) {
    if (std::string(c.name) == "unreadable" && geteuid() == 0) continue;  // root reads it anyway
    for (const std::string name : {"Tavrel.ini", "other.ini"}) {
      SCOPED_TRACE(std::string(c.name) + " " + name);
      TTempDir dir;
      c.make(dir.File(name));
      const auto before = fs::symlink_status(dir.File(name)).type();
      const std::vector<std::string> config = name == "Tavrel.ini"
                                                  ? std::vector<std::string>{}
                                                  : std::vector<std::string>{"--config", name};
      const std::string why =
          "settings file " + (config.empty() ? "./" + name : name) + " " + c.why;

      TRun start = RunToEnd(dir.Path(), config);
      EXPECT_EQ(start.code, 1) << start.out;
      EXPECT_TRUE(start.Says("tavrelh5: cannot start: " + why)) << start.out;

      std::vector<std::string> check = config;
      check.push_back("--check-config");
      TRun checked = RunToEnd(dir.Path(), check);
      EXPECT_EQ(checked.code, 1) << checked.out;
      EXPECT_TRUE(checked.Says("the gateway would refuse to start: " + why)) << checked.out;

      EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{name});  // no Log/, no temporary
      EXPECT_EQ(fs::symlink_status(dir.File(name)).type(), before);
    }
  }
}

TEST(SettingsFile, ConfigNamesTheFileForTheStartAndTheCheckInEitherOrder) {
  TGatewayRig rig;
  // The harness's file, missing most keys, moves out of the working directory.
  fs::create_directory(rig.dir.File("conf"));
  fs::rename(rig.dir.File("Tavrel.ini"), rig.dir.File("conf/gw.ini"));
  const std::string original = rig.dir.Read("conf/gw.ini");

  for (const auto& args : {std::vector<std::string>{"--check-config", "--config", "conf/gw.ini"},
                           std::vector<std::string>{"--config", "conf/gw.ini", "--check-config"}}) {
    TRun checked = RunToEnd(rig.dir.Path(), args);
    EXPECT_EQ(checked.code, 0) << checked.out;
    EXPECT_TRUE(checked.Says("conf/gw.ini: [Tavrel] IpCount missing, default 5")) << checked.out;
    EXPECT_TRUE(checked.Says("conf/gw.ini: the gateway would start")) << checked.out;
  }
  EXPECT_EQ(RunToEnd(rig.dir.Path(), {"--config"}).code, 2);
  TRun twice = RunToEnd(rig.dir.Path(), {"--config", "a.ini", "--config", "b.ini"});
  EXPECT_EQ(twice.code, 2);
  EXPECT_TRUE(twice.Says("--config given twice")) << twice.out;
  EXPECT_EQ(Entries(rig.dir.Path()), std::vector<std::string>{"conf"});

  // The positional arguments follow it as ever: here the listening port.
  const uint16_t port = FreePort();
  ASSERT_TRUE(rig.StartLinked({"--config", "conf/gw.ini", "0", "", "", "0", std::to_string(port)}));
  EXPECT_GE(rig.WaitGate("Listening on ws://127.0.0.1:" + std::to_string(port) + "/"), 0);
  rig.gateway->Signal(SIGTERM);
  EXPECT_EQ(rig.gateway->WaitExit(5s), 0);
  EXPECT_FALSE(fs::exists(rig.dir.File("Tavrel.ini")));
  // The operator's file is never written, its missing keys not either.
  EXPECT_EQ(rig.dir.Read("conf/gw.ini"), original);
}

TEST(SettingsFile, WriteBackThroughALinkReplacesTheFileItLeadsTo) {
  TGatewayRig rig;
  const std::string original = rig.dir.Read("Tavrel.ini");
  fs::create_directory(rig.dir.File("etc"));
  fs::rename(rig.dir.File("Tavrel.ini"), rig.dir.File("etc/real.ini"));
  fs::permissions(rig.dir.File("etc/real.ini"), fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink("etc/real.ini", rig.dir.File("Tavrel.ini"));
  // A second name for the old bytes: rewritten in place, it would change too.
  fs::create_hard_link(rig.dir.File("etc/real.ini"), rig.dir.File("etc/before.ini"));

  ASSERT_TRUE(rig.StartLinked());
  rig.gateway->Signal(SIGTERM);
  ASSERT_EQ(rig.gateway->WaitExit(5s), 0);
  EXPECT_TRUE(fs::is_symlink(rig.dir.File("Tavrel.ini")));
  EXPECT_EQ(fs::read_symlink(rig.dir.File("Tavrel.ini")), "etc/real.ini");
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(rig.dir.File("etc/real.ini"))));
  const std::string written = rig.dir.Read("etc/real.ini");
  EXPECT_TRUE(written.starts_with("[Tavrel]\nGatePort=")) << written;
  EXPECT_NE(written.find("[Limits]\nClientBytes=536870912\n"), std::string::npos) << written;
  EXPECT_EQ(rig.dir.Read("etc/before.ini"), original);
  EXPECT_EQ(fs::status(rig.dir.File("etc/real.ini")).permissions(),
            fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(Entries(rig.dir.File("etc")), (std::vector<std::string>{"before.ini", "real.ini"}));
}

TEST(SettingsFile, FullDiskLeavesTheSettingsWhole) {
  TTempDir dir;
  // Most keys missing, and close to the size limit the shell sets below.
  std::string ini = "[Tavrel]\nGatePort=" + std::to_string(FreePort()) + "\n;";
  ini += std::string(3900 - ini.size(), '-') + "\n";
  dir.Write("Tavrel.ini", ini);
  // A file size limit stands in for a full disk: past 4 KiB a write fails with EFBIG.
  TRun start =
      RunToEnd(dir.Path(), {"-c", "trap '' XFSZ; ulimit -f 4; exec \"$0\" \"$@\"", TAVRELH5_BIN},
               "/bin/bash");
  EXPECT_EQ(start.code, 1) << start.out;
  EXPECT_TRUE(start.Says("tavrelh5: cannot start: Unable to write to ./Tavrel.ini")) << start.out;
  EXPECT_EQ(dir.Read("Tavrel.ini"), ini);
  EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"Tavrel.ini"});
}

TEST(SettingsFile, InlineCommentsAreCutAndTyposNamedAtStartAndByTheCheck) {
  TGatewayRig::TOptions options;
  options.startGameServer = false;
  options.connectOutTime = 60;
  options.extraIni =  // lands in [Console]
      "Token=s3cret   ; required off loopback\n"
      "Tokn=typo\n"
      "[Proxy]\n"
      "Trusted=127.0.0.1  # the balancer\n"
      "[Consle]\n"
      "Port=1\n";
  TGatewayRig rig(options);
  TFakeGameServer server(rig.serverPort);
  rig.StartGateway();
  ASSERT_TRUE(server.WaitLinks(1, 10s));
  EXPECT_GE(rig.WaitGate("[Console] Tokn is not a key the gateway knows; ignored"), 0);
  EXPECT_GE(rig.WaitGate("[Consle] is not a section the gateway knows; ignored"), 0);

  // The token without its comment opens the console.
  const std::string reply = ConsoleGet(rig, "/api/state", "Authorization: Bearer s3cret\r\n");
  EXPECT_TRUE(reply.starts_with("HTTP/1.1 200")) << reply.substr(0, 80);
  // The balancer without its comment is trusted: the client's address comes from its header.
  const size_t from = server.FrameCount();
  TWsClient ws;
  ws.SetPreamble("PROXY TCP4 203.0.113.9 127.0.0.1 40000 80\r\n");
  ASSERT_TRUE(ws.Connect(rig.gatePort));
  EXPECT_EQ(ws.ReadRaw(3s), "ok");
  const auto open =
      server.WaitFrame([](const TLinkFrame& f) { return f.header.wIdent == GM_OPEN; }, 3s, from);
  ASSERT_TRUE(open);
  EXPECT_EQ(std::string(open->payload.c_str()), "203.0.113.9");

  // The typos make it 2; the ports the running gateway holds are notes, not failures.
  TRun checked = RunToEnd(rig.dir.Path(), {"--check-config"});
  EXPECT_EQ(checked.code, 2) << checked.out;
  EXPECT_TRUE(checked.Says(": [Consle] is not a section the gateway knows")) << checked.out;
  EXPECT_TRUE(checked.Says(": [Console] Tokn is not a key the gateway knows")) << checked.out;
  EXPECT_TRUE(checked.Says("./Tavrel.ini: warning: line ")) << checked.out;
  EXPECT_TRUE(checked.Says("./Tavrel.ini: note: WebSocket port " + std::to_string(rig.gatePort) +
                           " is in use now"))
      << checked.out;
  EXPECT_TRUE(checked.Says("./Tavrel.ini: note: console port ")) << checked.out;
  EXPECT_TRUE(checked.Says("the gateway would start, but read the file other than as written"))
      << checked.out;
  rig.gateway->Signal(SIGTERM);
  ASSERT_EQ(rig.gateway->WaitExit(5s), 0);
  checked = RunToEnd(rig.dir.Path(), {"--check-config"});
  EXPECT_EQ(checked.code, 2) << checked.out;
  EXPECT_TRUE(checked.Says("./Tavrel.ini: every key present and usable")) << checked.out;
  EXPECT_FALSE(checked.Says(": note: ")) << checked.out;
}

// `ini` with `key` of `section` set to `value`.
std::string Set(std::string ini, const std::string& section, const std::string& key,
                const std::string& value) {
  const size_t at = ini.find("\n" + key + "=", ini.find("[" + section + "]")) + 1;
  ini.replace(at, ini.find('\n', at) - at, key + "=" + value);
  return ini;
}

TEST(SettingsFile, ConsoleThatCannotStartFailsTheStartAndTheCheck) {
  TPortHolder taken;
  ASSERT_NE(taken.port, 0);
  const uint16_t gatePort = FreePort();
  const std::string gate = std::to_string(gatePort);
  const std::string base = CompleteIni(gatePort, FreePort());
  const struct {
    std::string ini;
    std::string why;
    std::string checkNote = {};  // a port in use now: the check only notes it
  } cases[] = {
      {Set(base, "Console", "Addr", "0.0.0.0"),
       "[Console] Addr 0.0.0.0 is not a loopback address and [Console] Token is empty"},
      {Set(base, "Console", "Port", std::to_string(taken.port)),
       "cannot listen on 127.0.0.1:" + std::to_string(taken.port) + ": ",
       "note: console port " + std::to_string(taken.port) + " is in use now"},
      {Set(base, "Console", "Port", gate), "port " + gate + " is the WebSocket listening port"},
      // The console's port follows the WebSocket port's, past the last one.
      {Set(Set(base, "Tavrel", "GatePort", "65000"), "Console", "Port", "0"),
       "port 66000 (listening port + 1000) is out of range"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    TTempDir dir;
    const std::string& ini = c.ini;
    dir.Write("Tavrel.ini", ini);
    TRun start = RunToEnd(dir.Path(), {});
    EXPECT_EQ(start.code, 1) << start.out;
    EXPECT_TRUE(start.Says("tavrelh5: cannot start: console: " + c.why)) << start.out;
    EXPECT_NE(LogFiles(dir).find("Console not started: " + c.why), std::string::npos);
    EXPECT_FALSE(start.Says("Listening on ws://")) << start.out;

    TRun checked = RunToEnd(dir.Path(), {"--check-config"});
    if (c.checkNote.empty()) {
      EXPECT_EQ(checked.code, 1) << checked.out;
      EXPECT_TRUE(checked.Says("the gateway would refuse to start: " + c.why)) << checked.out;
    } else {
      EXPECT_EQ(checked.code, 0) << checked.out;
      EXPECT_TRUE(checked.Says(c.checkNote)) << checked.out;
    }
  }
}

// What a package's conffile meets: an upgrade added keys the operator's edited file lacks. The
// start uses their defaults, names them in one line and writes nothing (the file read-only, its
// directory too); the console's settings apply in memory and say they are not saved; the check
// beside the running gateway passes, the ports it holds only noted.
TEST(SettingsFile, TheOperatorsFileIsNeverWritten) {
  TGatewayRig::TOptions options;
  options.extraIni = "Token=op-token\n";  // lands in [Console]
  TGatewayRig rig(options);
  fs::create_directory(rig.dir.File("etc"));
  fs::rename(rig.dir.File("Tavrel.ini"), rig.dir.File("etc/Tavrel.ini"));
  const std::string original = rig.dir.Read("etc/Tavrel.ini");
  fs::permissions(rig.dir.File("etc/Tavrel.ini"), fs::perms::owner_read | fs::perms::group_read);
  fs::permissions(rig.dir.File("etc"), fs::perms::owner_read | fs::perms::owner_exec);
  const auto written = fs::last_write_time(rig.dir.File("etc/Tavrel.ini"));

  ASSERT_TRUE(rig.StartLinked({"--config", "etc/Tavrel.ini"}));
  const int missing = rig.WaitGate(" keys missing from etc/Tavrel.ini, defaults used: [Tavrel] ");
  ASSERT_GE(missing, 0);
  const std::string line = rig.gateway->Lines()[static_cast<size_t>(missing)];
  for (const char* key : {"[Tavrel] GateAddr=0.0.0.0", "[Tavrel] ServerCheckMsgByte=8192",
                          "[Limits] ClientBytes=536870912", "[Resume] ReplayBytes=65536"})
    EXPECT_NE(line.find(key), std::string::npos) << key << " in " << line;
  EXPECT_EQ(line.find("GatePort="), std::string::npos) << line;  // present in the file

  const std::string saved = ConsolePost(rig, "/api/settings", "op-token", R"({"IpCount":7})");
  EXPECT_NE(saved.find("200 OK"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("IpCount":7)"), std::string::npos) << saved;
  EXPECT_NE(saved.find(R"("saved":false)"), std::string::npos) << saved;
  EXPECT_NE(saved.find("Not saved: etc/Tavrel.ini is the operator's file (--config)"),
            std::string::npos)
      << saved;
  const std::string refused = ConsolePost(rig, "/api/settings", "op-token", R"({"IpCount":1})");
  EXPECT_NE(refused.find("The other settings were applied, not saved."), std::string::npos)
      << refused;

  TRun checked = RunToEnd(rig.dir.Path(), {"--config", "etc/Tavrel.ini", "-t"});
  EXPECT_EQ(checked.code, 0) << checked.out;
  EXPECT_TRUE(checked.Says("etc/Tavrel.ini: [Tavrel] ServerCheckMsgByte missing, default 8192"))
      << checked.out;
  EXPECT_TRUE(checked.Says("etc/Tavrel.ini: note: WebSocket port " + std::to_string(rig.gatePort) +
                           " is in use now"))
      << checked.out;
  EXPECT_TRUE(checked.Says("etc/Tavrel.ini: a start uses ")) << checked.out;
  EXPECT_TRUE(checked.Says("etc/Tavrel.ini: the gateway would start\n")) << checked.out;

  rig.gateway->Signal(SIGTERM);
  EXPECT_EQ(rig.gateway->WaitExit(5s), 0);
  fs::permissions(rig.dir.File("etc"), fs::perms::owner_all);
  EXPECT_EQ(rig.dir.Read("etc/Tavrel.ini"), original);
  EXPECT_EQ(fs::last_write_time(rig.dir.File("etc/Tavrel.ini")), written);
  EXPECT_EQ(Entries(rig.dir.File("etc")), std::vector<std::string>{"Tavrel.ini"});
}

// --check-config as a script reads it: 1 the start would fail, 2 it would start but read the
// file other than as written, naming file and line, 0 otherwise (a missing key is a note).
TEST(SettingsFile, CheckExitsOneTwoOrZeroForEachKindOfFault) {
  const std::string base = CompleteIni(FreePort(), FreePort());
  const auto without = [&](const std::string& key) {
    std::string ini = base;
    const size_t at = ini.find("\n" + key + "=") + 1;
    return ini.erase(at, ini.find('\n', at) + 1 - at);
  };
  const auto plus = [&](const std::string& section, const std::string& line) {
    std::string ini = base;
    const size_t at = ini.find('\n', ini.find("[" + section + "]")) + 1;
    return ini.insert(at, line + "\n");
  };
  const struct {
    const char* name;
    std::string ini;
    int code;
    std::string says;
  } cases[] = {
      {"complete", base, 0, "gw.ini: the gateway would start\n"},
      {"missing key", without("ServerCheckMsgByte"), 0,
       "gw.ini: [Tavrel] ServerCheckMsgByte missing, default 8192"},
      {"unknown key", plus("Tavrel", "ServerPrt=5000"), 2,
       "gw.ini: warning: line 2: [Tavrel] ServerPrt is not a key the gateway knows"},
      {"unknown section", base + "[Consle]\nPort=1\n", 2,
       "[Consle] is not a section the gateway knows"},
      {"unusable value", Set(base, "Tavrel", "IpCount", "1"), 2,
       "gw.ini: warning: line 6: [Tavrel] IpCount=\"1\" unusable, default 5"},
      {"OpenSSL not a number", Set(base, "Tavrel", "OpenSSL", "yes"), 2,
       "[Tavrel] OpenSSL=\"yes\" unusable, default 0"},
      {"OpenSSL neither 0 nor 1", Set(base, "Tavrel", "OpenSSL", "2"), 2,
       "line 13: [Tavrel] OpenSSL=2 is neither 0 nor 1"},
      {"port kept modulo 65536", Set(base, "Tavrel", "ServerPort", "70000"), 2,
       "line 5: [Tavrel] ServerPort=70000 is outside 1..65535; taken as 4464"},
      {"ServerAddr a host name", Set(base, "Tavrel", "ServerAddr", "gameserver.local"), 2,
       "line 4: [Tavrel] ServerAddr=gameserver.local is not a dotted IPv4 address"},
      {"Trusted not an address", Set(base, "Proxy", "Trusted", "10.0.0.1,lb.example"), 2,
       "[Proxy] Trusted entry \"lb.example\" is not an address"},
      {"Listen Addr", Set(base, "Listen", "Addr", "localhost6"), 1,
       "would refuse to start: [Listen] Addr localhost6 is not an IP address"},
      {"TLS files", Set(base, "Tavrel", "OpenSSL", "1"), 1,
       "would refuse to start: Cannot load TLS certificate Tavrel.crt"},
      {"console off loopback", Set(base, "Console", "Addr", "0.0.0.0"), 1,
       "would refuse to start: [Console] Addr 0.0.0.0 is not a loopback address"},
      {"codec", base + "[Codec]\nw4CEF00=70000\n", 1,
       "would refuse to start: gw.ini [Codec] w4CEF00: must lie from 0 to 65535"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TTempDir dir;
    dir.Write("gw.ini", c.ini);
    TRun checked = RunToEnd(dir.Path(), {"--config", "gw.ini", "--check-config"});
    EXPECT_EQ(checked.code, c.code) << checked.out;
    EXPECT_TRUE(checked.Says(c.says)) << checked.out;
    EXPECT_EQ(dir.Read("gw.ini"), c.ini);
    EXPECT_EQ(Entries(dir.Path()), std::vector<std::string>{"gw.ini"});
  }
  // What the operator wrote that afternoon, all at once.
  TTempDir dir;
  dir.Write("gw.ini", Set(Set(plus("Tavrel", "ServerPrt="), "Tavrel", "OpenSSL", "yes"), "Tavrel",
                          "ServerAddr", "gameserver.local"));
  EXPECT_EQ(RunToEnd(dir.Path(), {"--config", "gw.ini", "-t"}).code, 2);
}

bool MakeCertificate(const TTempDir& dir, const std::string& cn, const std::string& cert,
                     const std::string& key) {
  const std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=" + cn +
                          " -keyout '" + dir.File(key) + "' -out '" + dir.File(cert) +
                          "' >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

TEST(SettingsFile, CheckFindsALogDirectoryThatCannotBeMadeAndTLSFilesThatDoNotLoad) {
  TTempDir dir;
  const uint16_t gatePort = FreePort();
  std::string ini = CompleteIni(gatePort, FreePort());
  dir.Write("Tavrel.ini", ini);
  const auto check = [&] { return RunToEnd(dir.Path(), {"--check-config"}); };

  dir.Write("Log", "a file where the log directory goes\n");
  TRun checked = check();
  EXPECT_EQ(checked.code, 1) << checked.out;
  EXPECT_TRUE(checked.Says("log directory ./Log/" + std::to_string(gatePort) +
                           "/ cannot be created: Log is not a directory"))
      << checked.out;
  EXPECT_EQ(RunToEnd(dir.Path(), {}).code, 1);  // as the start finds
  fs::remove(dir.File("Log"));

  ini.replace(ini.find("OpenSSL=0"), 9, "OpenSSL=1");
  dir.Write("Tavrel.ini", ini);
  checked = check();
  EXPECT_EQ(checked.code, 1);
  EXPECT_TRUE(checked.Says("Cannot load TLS certificate Tavrel.crt: No such file or directory"))
      << checked.out;

  ASSERT_TRUE(MakeCertificate(dir, "one", "Tavrel.crt", "Tavrel.key"));
  ASSERT_TRUE(MakeCertificate(dir, "two", "other.crt", "other.key"));
  EXPECT_EQ(check().code, 0);
  fs::rename(dir.File("Tavrel.key"), dir.File("one.key"));
  fs::copy_file(dir.File("other.key"), dir.File("Tavrel.key"));
  checked = check();
  EXPECT_EQ(checked.code, 1);
  EXPECT_TRUE(checked.Says("Cannot load TLS key Tavrel.key: key values mismatch")) << checked.out;
  dir.Write("Tavrel.key", "-----BEGIN PRIVATE KEY-----\ngarbage\n-----END PRIVATE KEY-----\n");
  checked = check();
  EXPECT_EQ(checked.code, 1);
  EXPECT_TRUE(checked.Says("Cannot load TLS key Tavrel.key: ")) << checked.out;
  fs::rename(dir.File("one.key"), dir.File("Tavrel.key"));
  fs::rename(dir.File("Tavrel.crt"), dir.File("one.crt"));
  dir.Write("Tavrel.crt", std::string(4096, '\x7f'));
  checked = check();
  EXPECT_EQ(checked.code, 1);
  EXPECT_TRUE(checked.Says("Cannot load TLS certificate Tavrel.crt: ")) << checked.out;
  fs::remove(dir.File("Tavrel.crt"));
  ASSERT_EQ(mkfifo(dir.File("Tavrel.crt").c_str(), 0644), 0);
  checked = check();
  EXPECT_EQ(checked.code, 1);
  EXPECT_TRUE(checked.Says("Cannot load TLS certificate Tavrel.crt: is not a regular file"))
      << checked.out;
  EXPECT_FALSE(fs::exists(dir.File("Log")));  // nothing written by any check
  // The start does not wait on the FIFO either.
  TRun start = RunToEnd(dir.Path(), {});
  EXPECT_EQ(start.code, 1) << start.out;
  EXPECT_TRUE(
      start.Says("tavrelh5: cannot start: Cannot load TLS certificate Tavrel.crt: is not a "
                 "regular file"))
      << start.out;
}

}  // namespace
