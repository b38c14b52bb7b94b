/*
 * Checks the device configuration and its smaller records against inputs the tests prepare:
 * settings lines in qln.ini, registry text, environment variables, a pass phrase file and fake
 * windows. Inputs are written before the object that reads them, and for proxies before the device
 * is constructed, because the constructor itself takes in the browser's setting. Results are read
 * from public fields, getters, posted messages and the text in QnDebug.log. Log text from several
 * devices gathers in the same file within a test, so the order of a log check and the next load
 * can matter. Device key tests share a helper that loads one device per call and hands back its
 * key.
 */
#include "meeting/common/QnDevice.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>
#include <memory>
#include <string>

#include "meeting/common/QnLog.h"
#include "meeting/common/QnSettings.h"
#include "meeting/common/tests/test_support.h"
#include "platform/host_info.h"
#include "platform/library.h"
#include "platform/named_objects.h"
#include "platform/uuid.h"
#include "platform/window_lookup.h"
#include "standins/sealbox/sealbox.h"

namespace {

const char kPhrase[] = "amber river under stones";  // 24 characters

// Only the address is used: it tells the loader beside which module to look for sealbox.dll.
void Anchor() {}

// Produces the text a settings file would hold for a ciphered value, using the library's own
// EncryptString, so the tests need no fixed cipher text. A result above 0 counts as success.
std::string Seal(const char* plain, const char* phrase) {
  platform::LibraryHandle library =
      platform::LoadLibraryBesideModule("sealbox.dll", reinterpret_cast<const void*>(&Anchor));
  EXPECT_NE(nullptr, library);
  auto encrypt =
      reinterpret_cast<EncryptStringFn>(platform::GetLibrarySymbol(library, "EncryptString"));
  // Has to hold the sealed form of the longest plain text used here, the 3000 characters in
  // FailureModes.
  char out[8192] = {};
  EXPECT_GT(encrypt(plain, out, sizeof out, phrase), 0);
  // The sealed text already lies in the local array, so the library can go before the return
  // copies it into a string.
  platform::FreeLibrary(library);
  return out;
}

// Puts the value lines under the key of the browser's proxy settings, in registry file form.
// Several values must be joined with \r\n by the caller.
std::string InternetSettings(const std::string& values) {
  return "[HKEY_CURRENT_USER\\Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings]\r\n" +
         values + "\r\n";
}

// Gives the devices in these tests one fixed UUID, so that the identifier computed from it can be
// compared with a constant text.
class QnDeviceTest : public MeetingTest {
 protected:
  void SetUp() override {
    MeetingTest::SetUp();
    platform::SetUuidSourceForTesting([](platform::Uuid* uuid) {
      // The last six bytes are what LoadConfiguration turns into the computed identifier: 00 1a 2b
      // 3c 4d 5e becomes "001a2b3c4d5e". Changing them means changing that expectation too.
      const uint8_t bytes[16] = {0x12, 0x34, 0x56, 0x78, 0x9a, 0xbc, 0x11, 0xee,
                                 0x80, 0x01, 0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
      std::memcpy(uuid->bytes, bytes, 16);
      return platform::UuidStatus::Ok;
    });
  }
};

TEST_F(QnDeviceTest, NewDeviceIsEmptyAndArmed) {
  QnDevice device;
  EXPECT_STREQ("", device.m_szDeviceUID);
  EXPECT_FALSE(device.IsProxyEnabled());
  EXPECT_TRUE(device.IsShutdownArmed());
  EXPECT_FALSE(device.IsDeviceInitialized());
  EXPECT_EQ(nullptr, device.GetBrokerAddress());
  // The getter returns null for an empty buffer, so callers can tell "no credentials" without
  // looking at the text.
  EXPECT_EQ(nullptr, device.GetProxyCreds());
  for (const QnAppState& slot : device.m_AppStates) EXPECT_EQ(-99, slot.m_nAppSID);
  // The fields are copied out with memcpy because a byte array promises no alignment for 32-bit
  // reads. Both expected values consist of four equal bytes, so the check does not depend on byte
  // order.
  const unsigned char* record = device.m_AppRecords[3].m_bytes;
  uint32_t marker;
  int32_t minus_one;
  std::memcpy(&marker, record + 20, 4);
  std::memcpy(&minus_one, record + 52, 4);
  EXPECT_EQ(0x9D9D9D9Du, marker);
  EXPECT_EQ(-1, minus_one);
  EXPECT_EQ(0, record[15]);
}

// Loads a full set of settings found in the working folder. DeviceSID=None keeps the device key
// out of it, so no pass phrase is needed, and the application slots are filled without a separate
// call to LoadRegAppSIDs.
TEST_F(QnDeviceTest, LoadConfigurationFromTheWorkingFolder) {
  WriteSettings({"BrokerIP=broker.example", "BrokerPort=8080", "BrokerSecurePort=8443",
                 "SearchIP=search.example", "AlternativeBrokerPorts=80;8081;443",
                 "AllowHosts=a;b;c", "AllowFiles=f1", "DeviceSID=None", "DeviceUID=dev-1",
                 "AppIP=0", "AppPort=9000", "UserSID=user-7", "usehttp=1", "AutoLogin=1",
                 "HungryXPeer=0", "BadResponseThreshold=4", "regAppSIDs=7,3", "LogLevel=3"});
  QnDevice device;
  ASSERT_EQ(0, device.LoadConfiguration());
  // The computed identifier is kept beside the configured DeviceUID and does not replace it.
  EXPECT_STREQ("001a2b3c4d5e", device.m_szComputedUID);
  EXPECT_STREQ("dev-1", device.m_szDeviceUID);
  EXPECT_STREQ("None", device.m_szDeviceSID);
  EXPECT_STREQ("None", device.m_szDeviceSID2);
  // An AppIP of "0" is turned into "localhost", while AppPort is taken as written.
  EXPECT_STREQ("localhost", device.m_szAppIP);
  EXPECT_STREQ("9000", device.m_szAppPort);
  EXPECT_STREQ("broker.example", device.m_szBrokerAddress);
  EXPECT_TRUE(device.IsDeviceInitialized());
  EXPECT_TRUE(device.m_bUseHttp);
  EXPECT_TRUE(device.m_bAutoLogin);
  EXPECT_FALSE(device.m_bHungryXPeer);
  EXPECT_TRUE(device.m_bConfigurationLoaded);
  EXPECT_EQ(4, device.m_nBadResponseThreshold);

  QnBrokerAddress* broker = device.GetBrokerAddress();
  ASSERT_NE(nullptr, broker);
  EXPECT_STREQ("broker.example", broker->m_szBrokerIP);
  EXPECT_STREQ("search.example", broker->m_szSearchIP);
  EXPECT_EQ(8080, broker->GetBrokerPort());
  EXPECT_EQ(8443, broker->m_nBrokerSecurePort);
  EXPECT_EQ(80, broker->m_nAltPorts[0]);
  EXPECT_EQ(8081, broker->m_nAltPorts[1]);
  EXPECT_EQ(443, broker->m_nAltPorts[2]);
  // Three ports were given, so the fourth slot shows the -1 that marks an unused one.
  EXPECT_EQ(-1, broker->m_nAltPorts[3]);

  ASSERT_STREQ("a", device.m_pAllowHosts[0]);
  EXPECT_STREQ("b", device.m_pAllowHosts[1]);
  EXPECT_STREQ("c", device.m_pAllowHosts[2]);
  EXPECT_EQ(nullptr, device.m_pAllowHosts[3]);
  EXPECT_STREQ("f1", device.m_pAllowFiles[0]);
  EXPECT_EQ(nullptr, device.m_pAllowFiles[1]);

  // Slots follow the order of the list, not the size of the numbers; the first one left over keeps
  // the free mark -99.
  EXPECT_EQ(7, device.m_AppStates[0].m_nAppSID);
  EXPECT_EQ(3, device.m_AppStates[1].m_nAppSID);
  EXPECT_EQ(-99, device.m_AppStates[2].m_nAppSID);
  std::string log = ReadFile(Path("QnDebug.log"));
  // The i in the searched text is a literal letter of the log line, not the index of the entry.
  EXPECT_NE(std::string::npos, log.find("host i : b"));
  EXPECT_NE(std::string::npos, log.find("started in maindir"));
}

TEST_F(QnDeviceTest, AllowListsStopAtSixtyThreeEntries) {
  std::string many;
  // Builds "h0;h1;...;h99", 389 characters in all. That fits the 1024 bytes of m_szAllowHosts, so
  // the list is cut by the number of entries and not by the text buffer.
  for (int i = 0; i < 100; ++i) many += (i ? ";h" : "h") + std::to_string(i);
  WriteSettings({"AllowHosts=" + many});
  QnDevice device;
  ASSERT_EQ(0, device.LoadConfiguration());
  EXPECT_STREQ("h0", device.m_pAllowHosts[0]);
  // Index 62 holds the 63rd and last entry; index 63 is reserved for the null that ends the list.
  EXPECT_NE(nullptr, device.m_pAllowHosts[62]);
  EXPECT_EQ(nullptr, device.m_pAllowHosts[63]);
}

// Without a qln.ini in the working folder, the folder is derived from the tray program's command
// in the Run key by cutting off QnServer and the program name. Quotes, arguments, either kind of
// slash, lower case and a lacking .exe are accepted. A folder that does not exist, or a command
// without the QnServer part, gives -1 and leaves the working folder as it was.
TEST_F(QnDeviceTest, WorkingFolderFromTheTrayCommand) {
  ASSERT_EQ(0, mkdir(Path("Quillon").c_str(), 0700));
  // The settings exist only in the subfolder, so reading "from-tray" proves that the folder change
  // took place before the load.
  WriteFile(Path("Quillon/qln.ini"), "[Quillon]\r\nBrokerIP=from-tray\r\n");
  struct Case {
    std::string command;
    int result;
    std::string folder;
  } cases[] = {
      {"\"" + dir_ + "/Quillon\\QnServer\\QnTray.exe\" -start", 0, dir_ + "/Quillon"},
      {dir_ + "/Quillon/QnServer/qntray", 0, dir_ + "/Quillon"},
      {dir_ + "/Missing\\QnServer\\QnTray.exe", -1, dir_},
      {"C:\\Quillon\\tray.exe", -1, dir_},
  };
  for (const Case& c : cases) {
    // A successful load leaves the whole process in the Quillon folder. Without going back, the
    // next case would start beside a qln.ini and no longer depend on its Run value.
    ASSERT_EQ(0, chdir(dir_.c_str()));
    std::string escaped;
    // Registry file strings need a backslash before each backslash and quote, so \QnServer is
    // written as \\QnServer.
    for (char ch : c.command) {
      if (ch == '\\' || ch == '"') escaped += '\\';
      escaped += ch;
    }
    WriteRegistry("[HKEY_LOCAL_MACHINE\\Software\\Microsoft\\Windows\\CurrentVersion\\Run]\r\n"
                  "\"QuillonTray\"=\"" + escaped + "\"\r\n");
    QnDevice device;
    EXPECT_EQ(c.result, device.LoadConfiguration()) << c.command;
    EXPECT_EQ(c.folder, platform::CurrentFolder()) << c.command;
    // A new device has no broker address, so the pointer is followed only after a load that
    // succeeded.
    if (c.result == 0) {
      EXPECT_STREQ("from-tray", device.GetBrokerAddress()->m_szBrokerIP);
    }
  }
  ASSERT_EQ(0, chdir(dir_.c_str()));
  WriteRegistry("");
  QnDevice device;
  EXPECT_EQ(-1, device.LoadConfiguration()) << "no Run value";
}

// A bare host:port serves both schemes. In a list each scheme takes its own entry, but a socks
// entry wins over http wherever it stands and fills both hosts. A scheme without an entry keeps an
// empty host and port 0, as https does for "http=only:3128". With only an ftp entry the proxy
// counts as off although ProxyEnable is 1.
TEST_F(QnDeviceTest, ProxySettingsOfTheBrowser) {
  struct Case {
    const char* values;
    bool enabled, socks;
    const char* http_host;
    int http_port;
    const char* https_host;
    int https_port;
  } cases[] = {
      {"\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"proxy:8080\"", true, false, "proxy",
       8080, "proxy", 8080},
      {"\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"http=h1:80;https=h2:443\"", true,
       false, "h1", 80, "h2", 443},
      // Each scheme takes its own entry, whatever the order.
      {"\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"https=h2:443;http=h1:80\"", true,
       false, "h1", 80, "h2", 443},
      // Blanks around an entry are not part of it.
      {"\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"http=h1:80; https=h2:443\"", true,
       false, "h1", 80, "h2", 443},
      {"\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"\thttps=h2:443 ;  http=h1:80 \"", true,
       false, "h1", 80, "h2", 443},
      {"\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"http=h1:80; socks=s:1080\"", true, true,
       "s", 1080, "s", 1080},
      {"\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"socks=s:1080;http=h1:80\"", true, true,
       "s", 1080, "s", 1080},
      {"\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"http=only:3128\"", true, false, "only",
       3128, "", 0},
      {"\"ProxyEnable\"=dword:00000001\r\n\"ProxyServer\"=\"ftp=f:21\"", false, false, "", 0, "",
       0},
      {"\"ProxyEnable\"=dword:00000000\r\n\"ProxyServer\"=\"proxy:8080\"", false, false, "", 0, "",
       0},
      {"\"ProxyServer\"=\"proxy:8080\"", false, false, "", 0, "", 0},
  };
  WriteSettings({"LogLevel=3"});
  for (const Case& c : cases) {
    WriteRegistry(InternetSettings(c.values));
    // Construction alone must pick up the registry values, so they are written first and no load
    // call follows.
    QnDevice device;
    EXPECT_EQ(c.enabled, device.IsProxyEnabled()) << c.values;
    EXPECT_EQ(c.socks, device.IsSocksProxy()) << c.values;
    EXPECT_STREQ(c.http_host, device.GetHttpProxyHost()) << c.values;
    EXPECT_EQ(c.http_port, device.GetHttpProxyPort()) << c.values;
    EXPECT_STREQ(c.https_host, device.GetHttpsProxyHost()) << c.values;
    EXPECT_EQ(c.https_port, device.GetHttpsProxyPort()) << c.values;
  }
  std::string log = ReadFile(Path("QnDebug.log"));
  // The three messages come from the last three cases: no usable entry, ProxyEnable set to 0, and
  // ProxyEnable absent.
  EXPECT_NE(std::string::npos,
            log.find("ProxyEnabled but ParseProxySetting returns err; : ftp=f:21"));
  EXPECT_NE(std::string::npos, log.find("Internet Explorer proxy not enabled."));
  EXPECT_NE(std::string::npos, log.find("Error Reading ProxyEnable entry Reason is -"));
}

TEST_F(QnDeviceTest, ParseProxySettingResults) {
  QnDevice device;
  char host[QnDevice::kProxyHostSize];
  // Starts at a value that no case expects, so the check after the first call shows that the port
  // is cleared even when the result is -1.
  int port = 99;
  EXPECT_EQ(-1, device.ParseProxySetting("http", host, &port));
  EXPECT_EQ(0, port);
  // The kept setting is written straight into the device, which leaves the registry out of this
  // test. Without a colon the whole text is the host and the port is 0.
  std::strcpy(device.m_szProxySetting, "justahost");
  EXPECT_EQ(0, device.ParseProxySetting("http", host, &port));
  EXPECT_STREQ("justahost", host);
  EXPECT_EQ(0, port);
  std::strcpy(device.m_szProxySetting, "http=h:1;ftp=f:2");
  EXPECT_EQ(-2, device.ParseProxySetting("https", host, &port));
  EXPECT_EQ(1, device.ParseProxySetting("ftp", host, &port));
  EXPECT_STREQ("f", host);
  EXPECT_EQ(2, port);
  // The host is cut to 127 characters plus the null of kProxyHostSize, yet the port is still found
  // behind the full 300 characters.
  std::string long_host = "http=" + std::string(300, 'x') + ":81";
  std::strcpy(device.m_szProxySetting, long_host.c_str());
  EXPECT_EQ(1, device.ParseProxySetting("http", host, &port));
  EXPECT_EQ(std::string(127, 'x'), host);
  EXPECT_EQ(81, port);
}

// States 1 and 5 count as active and 2 does not. An identifier without a slot reads as 0, the same
// as a registered application that has not started, so only the log tells the two apart.
TEST_F(QnDeviceTest, ApplicationSlotsAndActiveCount) {
  WriteSettings({"regAppSIDs=7,3", "LogLevel=3"});
  QnDevice device;
  device.LoadRegAppSIDs();
  EXPECT_EQ(0, device.GetAppState(7));
  device.SetAppState(7, 1);
  device.SetAppState(3, 5);
  device.SetAppState(42, 1);
  EXPECT_EQ(1, device.GetAppState(7));
  EXPECT_EQ(0, device.GetAppState(42));
  EXPECT_EQ(2, device.CountActiveApps());
  // An open login window counts as one more active application: 2 slots and the window make 3.
  // Once slot 3 goes to state 2, one slot and the window make 2.
  platform::InstallFakeWindows({{"TVarzoLoginDlg", "Varzo Login"}});
  EXPECT_EQ(3, device.CountActiveApps());
  device.SetAppState(3, 2);
  EXPECT_EQ(2, device.CountActiveApps());
  std::string log = ReadFile(Path("QnDebug.log"));
  EXPECT_NE(std::string::npos,
            log.find("QnDevice::SetAppState  AppSID not found. AppSID=42, Status Array Size=16"));
  EXPECT_NE(std::string::npos,
            log.find("QnDevice::GetAppState  AppSID not found. AppSID=42, Status Array Size=16"));
}

// CheckShutdown returns 200 whether or not it posts anything, so the posted messages are the real
// evidence here. A new device is already armed, which is why the first check posts at once.
TEST_F(QnDeviceTest, CheckShutdownPostsTheCloseCommandWhenNothingIsActive) {
  WriteSettings({"regAppSIDs=7"});
  platform::InstallFakeWindows({{"Varzo", "Varzo"}});
  {
    QnDevice device;
    device.LoadRegAppSIDs();
    EXPECT_EQ(200, device.CheckShutdown());
    auto posted = platform::PostedMessages();
    ASSERT_EQ(1u, posted.size());
    EXPECT_EQ("Varzo", posted[0].class_name);
    EXPECT_EQ(platform::kWmCommand, posted[0].message);
    // Written as a number instead of kCloseCommand, so a change of the constant, which the
    // receiving window has to share, makes the test fail.
    EXPECT_EQ(40001u, posted[0].wparam);
    EXPECT_EQ(0, posted[0].lparam);
  }
  // Installing the windows again must also drop the message posted above, since the next block
  // expects an empty list.
  platform::InstallFakeWindows({{"Varzo", "Varzo"}});
  {
    QnDevice device;
    device.LoadRegAppSIDs();
    device.SetShutdownArmed(false);
    // A disarmed device spends one check on arming itself. Only a later check with nothing active
    // posts the close command.
    EXPECT_EQ(200, device.CheckShutdown());
    EXPECT_TRUE(platform::PostedMessages().empty()) << "the first check only arms";
    EXPECT_TRUE(device.IsShutdownArmed());
    device.SetAppState(7, 1);
    EXPECT_EQ(200, device.CheckShutdown());
    EXPECT_TRUE(platform::PostedMessages().empty()) << "an application is active";
    device.SetAppState(7, 2);
    EXPECT_EQ(200, device.CheckShutdown());
    EXPECT_EQ(1u, platform::PostedMessages().size());
  }
  platform::InstallFakeWindows({});
  QnDevice device;
  EXPECT_EQ(200, device.CheckShutdown()) << "no window to close";
}

TEST_F(QnDeviceTest, ModuleTable) {
  QnDevice device;
  // The entry count is static and shared by the whole process, so the test compares the difference
  // and not an absolute number.
  int before = QnModuleEntry::GetEntryCount();
  device.m_nModules = 2;
  device.m_ppModules = new QnModuleEntry*[2]{new QnModuleEntry("QnLoginModule.dll", "login"),
                                             new QnModuleEntry("QnVzModule.dll", "vz")};
  EXPECT_EQ(before + 2, QnModuleEntry::GetEntryCount());
  // File names are matched without regard to case.
  EXPECT_EQ(device.m_ppModules[1], device.FindModule("qnvzmodule.DLL"));
  EXPECT_EQ(nullptr, device.FindModule("Other.dll"));
  EXPECT_EQ(nullptr, device.FindModule(nullptr));
  EXPECT_EQ(device.m_ppModules[0], device.GetModule(0));
  EXPECT_EQ(nullptr, device.GetModule(2));
  EXPECT_EQ(nullptr, device.GetModule(-1));

  QnModuleEntry* entry = device.GetModule(0);
  // The refused decrement must not be stored: if the count became -1, the next increment would
  // return 0 instead of 1.
  EXPECT_EQ(-1, entry->AdjustUseCount(false));
  EXPECT_EQ(0, entry->GetUseCount());
  EXPECT_EQ(1, entry->AdjustUseCount(true));
  EXPECT_EQ(2, entry->AdjustUseCount(true));
  EXPECT_EQ(1, entry->AdjustUseCount(false));
}

TEST_F(QnDeviceTest, ProxyCredentialsAndModel) {
  QnDevice device;
  device.SetProxyCreds("");
  EXPECT_EQ(nullptr, device.GetProxyCreds());
  device.SetProxyCreds("user:pass");
  EXPECT_STREQ("user:pass", device.GetProxyCreds());
  EXPECT_STREQ("dXNlcjpwYXNz", device.GetProxyCredsBase64());
  // The plain text is cut to 127 characters. Their Base64 form would need 43 groups of 4, or 172
  // characters, which does not fit 128 bytes. The form is then left empty rather than cut, and the
  // one for "user:pass" must not survive.
  device.SetProxyCreds(std::string(200, 'c').c_str());
  EXPECT_EQ(std::string(127, 'c'), device.GetProxyCreds());
  EXPECT_EQ(nullptr, device.GetProxyCredsBase64()) << "too long for its Base64 form";
  device.SetProxyModel(std::string(300, 'm').c_str());
  EXPECT_EQ(std::string(255, 'm'), device.GetProxyModel());
}

// Adds a helper that loads a fresh device and returns its key, so each case is one line of
// settings and one expected text.
class DeviceKeyTest : public QnDeviceTest {
 protected:
  // Returns the device key after a load with the given extra lines.
  std::string LoadKey(const std::vector<std::string>& extra) {
    // The first of two equal keys counts: the extra lines come first.
    std::vector<std::string> lines = extra;
    // A real identifier is needed for the key to be read at all; a case can override it with its
    // own DeviceSID line.
    lines.push_back("DeviceSID=dsid");
    lines.push_back("LogLevel=4");
    WriteSettings(lines);
    QnDevice device;
    // Marks the buffer before the load. Ten k's in the result mean the key was left untouched,
    // while an empty result means that it was overwritten with nothing.
    std::memset(device.m_szDeviceKey, 'k', 10);
    EXPECT_EQ(0, device.LoadConfiguration());
    // The length is bounded by the buffer size, so a key without a closing null cannot lead the
    // read past it.
    return std::string(device.m_szDeviceKey, strnlen(device.m_szDeviceKey, 2048));
  }
  // Joins both log files, so a search for text that must not appear covers the two at once.
  std::string Logs() { return ReadFile(Path("QnDebug.log")) + ReadFile(Path("QnErrLog.log")); }
};

TEST_F(DeviceKeyTest, DecipheredWithThePassPhraseFromTheEnvironment) {
  std::string sealed = Seal("the-device-key", kPhrase);
  setenv("QN_DEVICEKEY_PASSPHRASE", kPhrase, 1);
  EXPECT_EQ("the-device-key", LoadKey({"DeviceKey=" + sealed}));
  std::string logs = Logs();
  // Neither the key, the pass phrase nor the sealed text may reach the logs, also on a load that
  // succeeds.
  EXPECT_EQ(std::string::npos, logs.find("the-device-key"));
  EXPECT_EQ(std::string::npos, logs.find(kPhrase));
  EXPECT_EQ(std::string::npos, logs.find(sealed));
}

TEST_F(DeviceKeyTest, PassPhraseFileMustBePrivate) {
  std::string sealed = Seal("key-from-file", kPhrase);
  // The file ends in a line break although the key was sealed without one, so the reader has to
  // drop it or the key will not open.
  WriteFile(Path("qln.key"), std::string(kPhrase) + "\r\n");
  chmod(Path("qln.key").c_str(), 0644);
  EXPECT_EQ("kkkkkkkkkk", LoadKey({"DeviceKey=" + sealed})) << "refused: key left as it was";
  EXPECT_NE(std::string::npos, Logs().find("error decrypting Setting!  Reason: "));
  EXPECT_EQ(std::string::npos, Logs().find(kPhrase));
  // With access for the owner alone the same file is accepted; only the mode differs between the
  // two loads.
  chmod(Path("qln.key").c_str(), 0600);
  EXPECT_EQ("key-from-file", LoadKey({"DeviceKey=" + sealed}));
}

// Two outcomes are kept apart. A value that fails to open empties the key, whereas a load that
// does not get as far as deciphering, for want of a device identifier or a pass phrase, leaves the
// buffer as it was.
TEST_F(DeviceKeyTest, FailureModes) {
  setenv("QN_DEVICEKEY_PASSPHRASE", kPhrase, 1);
  EXPECT_EQ("", LoadKey({"DeviceKey=" + Seal("k", "a different phrase")})) << "wrong phrase";
  EXPECT_EQ("", LoadKey({})) << "no DeviceKey: the text \"0\" does not open";
  EXPECT_EQ("", LoadKey({"DeviceKey=garbage"}));
  EXPECT_EQ("kkkkkkkkkk",
            LoadKey({"DeviceKey=" + Seal("k", kPhrase), "DeviceSID=None"}).substr(0, 10))
      << "no key is read for a device without identifier";
  // The key buffer has 2048 bytes, so 2047 of the 3000 characters remain in front of the null.
  std::string long_key(3000, 'z');
  EXPECT_EQ(std::string(2047, 'z'), LoadKey({"DeviceKey=" + Seal(long_key.c_str(), kPhrase)}))
      << "bounded to the device's key buffer";
  unsetenv("QN_DEVICEKEY_PASSPHRASE");
  EXPECT_EQ("kkkkkkkkkk", LoadKey({"DeviceKey=" + Seal("k", kPhrase)})) << "no pass phrase";
}

TEST_F(DeviceKeyTest, NoKeyIsNoDecryptionError) {
  // Neither a key nor a pass phrase: there is nothing to decipher.
  EXPECT_EQ("", LoadKey({}));
  // Has to come before the second load, which writes its error to the same log files.
  EXPECT_EQ(std::string::npos, Logs().find("error decrypting Setting!")) << Logs();
  // A key with no pass phrase to open it is still reported.
  EXPECT_EQ("kkkkkkkkkk", LoadKey({"DeviceKey=" + Seal("k", kPhrase)}));
  EXPECT_NE(std::string::npos, Logs().find("no pass phrase")) << Logs();
}

TEST_F(QnDeviceTest, DomainUserAndBrokerRecords) {
  // The quotes keep the blank in the value; the domain record then treats that lone blank as no
  // value.
  WriteSettings({"DomainSID=d", "VendorSID=v", "BrokerSID=\" \""});
  QnDomain domain;
  EXPECT_EQ(-1, domain.Load()) << "a single blank counts as missing";
  // A missing identifier does not stop the load: the others are still stored and only the missing
  // one stays null.
  EXPECT_STREQ("d", domain.m_pDomainSID);
  EXPECT_EQ(nullptr, domain.m_pBrokerSID);
  WriteSettings({"DomainSID=d", "VendorSID=v", "BrokerSID=b"});
  // Loads into the same object again, so the earlier partial result must not get in the way.
  EXPECT_EQ(0, domain.Load());

  WriteSettings({"UserSID=s-1"});
  QnUser user;
  EXPECT_EQ(0, user.Load());
  // A missing UserUID is no failure: it becomes "0" and is written back to qln.ini, as the check
  // of the file shows.
  EXPECT_STREQ("0", user.m_pUserUID);
  EXPECT_STREQ("s-1", user.m_pUserSID);
  std::string ini = ReadFile(Path("qln.ini"));
  EXPECT_NE(std::string::npos, ini.find("UserUID=0\r\n"));

  QnBrokerAddress broker;
  // Both "0" and null mean that there are no alternative ports and leave the slots at -1.
  broker.ParseAlternativePorts("0");
  broker.ParseAlternativePorts(nullptr);
  for (int port : broker.m_nAltPorts) EXPECT_EQ(-1, port);
  broker.ParseAlternativePorts("80;8080");
  EXPECT_EQ(80, broker.m_nAltPorts[0]);
  EXPECT_EQ(8080, broker.m_nAltPorts[1]);
  EXPECT_EQ(-1, broker.m_nAltPorts[2]);
  // Ten ports meet eight slots; the ninth and tenth are dropped.
  broker.ParseAlternativePorts("1;2;3;4;5;6;7;8;9;10");
  EXPECT_EQ(8, broker.m_nAltPorts[7]);
}

TEST_F(QnDeviceTest, UserCopyFromALoginModule) {
  QnUserEntry entry;
  // Fills the 128 bytes without a closing null. After the copies the text must be 127 characters
  // long and terminated, or the comparison below would read on into the next field.
  std::memset(entry.m_szText1, 'a', sizeof entry.m_szText1);  // not terminated
  entry.SetText2("second");
  entry.SetText3(std::string(50, 'c').c_str());
  entry.SetValue(5, 42);
  QnUserItem item;
  // Gives each of the 132 bytes its own value, so a shifted or shortened copy cannot pass.
  for (int i = 0; i < 132; ++i) item.m_bytes[i] = static_cast<unsigned char>(i);
  QnUserEntry* entries[] = {&entry};
  QnUserItem* items[] = {&item};

  QnUser module_user;
  module_user.m_pUserUID = new char[4]{'u', 'i', 'd', 0};
  module_user.m_pUserSID = new char[4]{'s', 'i', 'd', 0};
  // The count and the pointer array are set by hand here and must agree, because the count is what
  // tells how many entries there are to copy.
  module_user.m_nEntries = 1;
  module_user.m_ppEntries = new QnUserEntry*[1]{new QnUserEntry()};
  module_user.m_ppEntries[0]->CopyFrom(entries[0]);
  module_user.SetItems(items, 1);

  QnUser user;
  user.CopyFrom(&module_user);
  EXPECT_STREQ("uid", user.m_pUserUID);
  ASSERT_EQ(1, user.m_nEntries);
  EXPECT_EQ(std::string(127, 'a'), user.m_ppEntries[0]->GetText1());
  EXPECT_STREQ("second", user.m_ppEntries[0]->GetText2());
  // SetText3 cut the 50 characters to the 31 that fit in front of the null.
  EXPECT_EQ(std::string(31, 'c'), user.m_ppEntries[0]->GetText3());
  EXPECT_EQ(42, user.m_ppEntries[0]->GetValue(5));
  ASSERT_EQ(1, user.m_nItems);
  EXPECT_EQ(0, std::memcmp(item.m_bytes, user.m_ppItems[0]->m_bytes, 132));
  // Copying a user also stores both identifiers in qln.ini; this test writes no settings of its
  // own, so the lines come from the user objects.
  std::string ini = ReadFile(Path("qln.ini"));
  EXPECT_NE(std::string::npos, ini.find("UserUID=uid\r\n"));
  EXPECT_NE(std::string::npos, ini.find("UserSID=sid\r\n"));
}

TEST_F(QnDeviceTest, SslWaitEventIsCreatedSetWithManualReset) {
  ASSERT_TRUE(QnCreateSslWaitEvent());
  bool existed = false;
  // Opens the existing event by name. The two false arguments ask for automatic reset and an unset
  // start, but an event that already exists keeps its own mode and state.
  auto event = platform::NamedEvent::Create("SSLWait", false, false, &existed);
  ASSERT_NE(nullptr, event);
  EXPECT_TRUE(existed) << "the library keeps its event open";
  EXPECT_EQ(platform::WaitResult::Signaled, event->Wait(0));
  // With automatic reset the first wait would have used up the signal and this one would time out.
  EXPECT_EQ(platform::WaitResult::Signaled, event->Wait(0)) << "a wait does not reset it";
}

}  // namespace
