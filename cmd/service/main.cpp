// bridge_client_service.exe: runs bridge_client.exe (from the same folder) as a Windows service.
//
//   bridge_client_service install [--name NAME] [--manual] [--log FILE] [--env NAME=VALUE]... [-- ARGS...]
//   bridge_client_service uninstall [--name NAME]
//
// Started by the service manager, it reads the client's arguments from the service's
// Parameters key, starts the client in a process group of its own with its output going to a
// log file that it rotates, turns Stop and Shutdown into the console break event (the client
// logs out and ends as on Ctrl-C), and starts the client again, with growing waits, when it
// ended with nothing left to do or crashed.

#include "command_line.hpp"
#include "rotating_log.hpp"
#include "supervise.hpp"

#include <windows.h>

#include <shellapi.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace bridge::service;
using namespace std::chrono_literals;

// Used when --name is absent. A service installed under another name has to be uninstalled with
// that same name.
constexpr wchar_t kDefaultName[] = L"bridge_client";
// Looked for only beside this program: startClient joins it to the folder from ownPath, so PATH
// plays no part.
constexpr wchar_t kClientProgram[] = L"bridge_client.exe";
// Set in the client's environment: the client then knows that no console user owns it.
constexpr wchar_t kServiceVariable[] = L"BRIDGE_CLIENT_SERVICE=1";
// 10485760 bytes, used unless the Parameters key holds a LogMaxBytes above zero.
constexpr DWORD kDefaultLogMaxBytes = 10 * 1024 * 1024;
constexpr DWORD kDefaultLogFiles = 5;
// How long a stopping client may take to log out before it is ended.
constexpr auto kStopWait = 20s;

// Goes to stderr with exit status 2 whenever the arguments do not parse. The size and file count
// in the text repeat the two defaults above and have to change together with them.
constexpr char kUsage[] =
    "usage: bridge_client_service install [--name NAME] [--manual] [--log FILE] [--env NAME=VALUE]... "
    "[-- ARGS...]\n"
    "       bridge_client_service uninstall [--name NAME]\n"
    "\n"
    "Runs bridge_client.exe from this program's folder as a Windows service, with ARGS as its\n"
    "arguments (stored under the service's Parameters key, value Arguments) and each --env entry\n"
    "in its environment (value Environment). Its output goes to FILE (default bridge_client.log\n"
    "beside this program), moved aside at 10 MiB, five old files kept. The service starts with\n"
    "Windows unless --manual is given; NAME defaults to bridge_client.\n";

// The first call only measures and the second one fills. An empty text returns early because
// MultiByteToWideChar treats a length of 0 as an error. The length is passed explicitly, so n
// counts no terminator: a two-byte UTF-8 letter such as é gives n = 1.
std::wstring widen(const std::string& text) {
  if (text.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

// The way back from widen, with the same two passes. Text is held as UTF-8 inside this program and
// is converted where it meets a Windows call.
std::string narrow(const std::wstring& text) {
  if (text.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                    nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr,
                      nullptr);
  return out;
}

// Gives the number together with the system's text, such as "error 5 (Access is denied.)" on an
// English system. A code the system has no text for gives the number alone.
std::string errorText(DWORD code) {
  wchar_t* text = nullptr;
  // With ALLOCATE_BUFFER the system allocates the text and stores its address through the pointer
  // argument, hence the cast; the buffer has to go back through LocalFree.
  const DWORD n = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
  std::wstring message = n > 0 ? std::wstring(text, n) : L"";
  if (text != nullptr) LocalFree(text);
  // System messages end in a line break, which would split the log line or leave the closing
  // bracket on a line of its own.
  while (!message.empty() && (message.back() == L'\n' || message.back() == L'\r' || message.back() == L' ')) {
    message.pop_back();
  }
  return "error " + std::to_string(code) + (message.empty() ? "" : " (" + narrow(message) + ")");
}

// GetModuleFileNameW does not tell the needed size: a cut-off path returns the full buffer size.
// So n equal to the size means try again with twice the room, 260, then 520 and so on, and a
// smaller n is the true length.
std::wstring ownPath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      path.resize(n);
      return path;
    }
    path.resize(path.size() * 2);
  }
}

// "C:\bin\x.exe" gives "C:\bin", without the trailing separator, so callers add their own. A path
// with no separator gives ".".
std::wstring folderOf(const std::wstring& path) {
  const auto slash = path.find_last_of(L"\\/");
  return slash == std::wstring::npos ? L"." : path.substr(0, slash);
}

// Lies below the key that the service manager makes for the service, which is why install creates
// the service before it writes here.
std::wstring parametersKey(const std::wstring& name) {
  return L"SYSTEM\\CurrentControlSet\\Services\\" + name + L"\\Parameters";
}

// A REG_MULTI_SZ value's strings; empty when the value is missing.
std::vector<std::string> readMultiString(HKEY key, const wchar_t* value) {
  // Asked for the size first, in bytes. The count is then halved into wchar_t units, with one
  // spare zero at the end.
  DWORD bytes = 0;
  if (RegGetValueW(key, nullptr, value, RRF_RT_REG_MULTI_SZ, nullptr, nullptr, &bytes) != ERROR_SUCCESS)
    return {};
  std::wstring data(bytes / sizeof(wchar_t) + 1, L'\0');
  if (RegGetValueW(key, nullptr, value, RRF_RT_REG_MULTI_SZ, nullptr, data.data(), &bytes) != ERROR_SUCCESS) {
    return {};
  }
  std::vector<std::string> out;
  // The strings lie one after another, each with its own terminator, and an empty one ends the
  // list. p steps over a string and its terminator each time.
  for (const wchar_t* p = data.c_str(); *p != L'\0'; p += wcslen(p) + 1) out.push_back(narrow(p));
  return out;
}

// Builds the layout that both a REG_MULTI_SZ value and a Unicode environment block use: "a", "b"
// becomes a, 0, b, 0, 0. The last zero ends the list, so it may not be left out.
std::wstring toMultiString(const std::vector<std::string>& strings) {
  std::wstring data;
  for (const auto& s : strings) {
    data += widen(s);
    data += L'\0';
  }
  data += L'\0';
  return data;
}

// What the service reads from its Parameters key at start. The sizes begin at their defaults and
// readConfiguration replaces only what the registry holds.
struct Configuration {
  std::vector<std::string> arguments;
  std::vector<std::string> environment;
  std::string logFile;
  DWORD logMaxBytes = kDefaultLogMaxBytes;
  DWORD logFiles = kDefaultLogFiles;
};

// Falls back value by value: a missing key or a missing value leaves the default in place and is
// not an error. Run calls this once, so changed values count from the next start of the service.
Configuration readConfiguration(const std::wstring& name) {
  Configuration config;
  config.logFile = narrow(folderOf(ownPath()) + L"\\bridge_client.log");
  HKEY key = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, parametersKey(name).c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) {
    return config;
  }
  config.arguments = readMultiString(key, L"Arguments");
  config.environment = readMultiString(key, L"Environment");
  DWORD bytes = 0;
  // The size includes the terminator, so one wchar_t or less means an empty string, and the
  // default path stays.
  if (RegGetValueW(key, nullptr, L"LogFile", RRF_RT_REG_SZ, nullptr, nullptr, &bytes) == ERROR_SUCCESS &&
      bytes > sizeof(wchar_t)) {
    std::wstring file(bytes / sizeof(wchar_t), L'\0');
    if (RegGetValueW(key, nullptr, L"LogFile", RRF_RT_REG_SZ, nullptr, file.data(), &bytes) ==
        ERROR_SUCCESS) {
      // Cuts off the terminator that the registry counted; otherwise it would become part of the
      // file name.
      file.resize(wcslen(file.c_str()));
      config.logFile = narrow(file);
    }
  }
  // A zero is turned down here, since a limit of 0 would move the log aside at each line. install
  // writes neither this value nor LogFiles; both come from editing the registry.
  DWORD number = 0;
  bytes = sizeof number;
  if (RegGetValueW(key, nullptr, L"LogMaxBytes", RRF_RT_REG_DWORD, nullptr, &number, &bytes) ==
          ERROR_SUCCESS &&
      number > 0) {
    config.logMaxBytes = number;
  }
  // RegGetValueW writes the size back through bytes, so it is set again before the next query. For
  // LogFiles a zero is accepted: no old files are kept.
  bytes = sizeof number;
  if (RegGetValueW(key, nullptr, L"LogFiles", RRF_RT_REG_DWORD, nullptr, &number, &bytes) == ERROR_SUCCESS) {
    config.logFiles = number;
  }
  RegCloseKey(key);
  return config;
}

// --- install and uninstall, run from a console.

class ServiceManager {
 public:
  // Owns the service manager handle for one command, so the early returns of install and uninstall
  // need no close of their own. The caller has to check Get for null and read GetLastError before
  // making another call.
  explicit ServiceManager(DWORD access) : handle_(OpenSCManagerW(nullptr, nullptr, access)) {}
  ~ServiceManager() {
    if (handle_ != nullptr) CloseServiceHandle(handle_);
  }
  SC_HANDLE Get() const { return handle_; }

 private:
  SC_HANDLE handle_;
};

// Prints the reason and returns 1, the exit status for a refused operation; wrong usage returns 2
// instead. The code is a parameter because later calls may overwrite the thread's last error.
int failed(const std::string& what, DWORD code) {
  std::fprintf(stderr, "bridge_client_service: %s: %s\n", what.c_str(), errorText(code).c_str());
  return 1;
}

// Parses the options fully before touching the system, so a usage error changes nothing. Then it
// creates the service and stores the parameters that readConfiguration later reads.
int install(const std::vector<std::string>& args) {
  std::wstring name = kDefaultName;
  DWORD start = SERVICE_AUTO_START;
  std::string logFile;
  std::vector<std::string> environment;
  std::vector<std::string> clientArgs;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // An option that needs a value but stands last matches none of the branches below and ends in
    // the usage text. So does an --env value without '='.
    const bool hasValue = i + 1 < args.size();
    if (a == "--") {
      // Everything after "--" belongs to the client, even words that look like options of this
      // program.
      clientArgs.assign(args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    } else if (a == "--name" && hasValue) {
      name = widen(args[++i]);
    } else if (a == "--log" && hasValue) {
      logFile = args[++i];
    } else if (a == "--env" && hasValue && args[i + 1].find('=') != std::string::npos) {
      environment.push_back(args[++i]);
    } else if (a == "--manual") {
      start = SERVICE_DEMAND_START;
    } else {
      std::fputs(kUsage, stderr);
      return 2;
    }
  }

  ServiceManager manager(SC_MANAGER_CREATE_SERVICE);
  if (manager.Get() == nullptr) return failed("cannot open the service manager", GetLastError());
  // Quoted because the path may contain spaces, where the service manager would otherwise take the
  // first part as the program.
  const std::wstring binary = L"\"" + ownPath() + L"\"";
  SC_HANDLE service = CreateServiceW(manager.Get(), name.c_str(), name.c_str(), SERVICE_ALL_ACCESS,
                                     SERVICE_WIN32_OWN_PROCESS, start, SERVICE_ERROR_NORMAL, binary.c_str(),
                                     nullptr, nullptr, nullptr, nullptr, nullptr);
  if (service == nullptr) return failed("cannot create the service " + narrow(name), GetLastError());
  std::wstring description = L"Runs bridge_client.exe and keeps it running";
  SERVICE_DESCRIPTIONW text{description.data()};
  // The result is not checked: a description that cannot be set does not stop the installation.
  ChangeServiceConfig2W(service, SERVICE_CONFIG_DESCRIPTION, &text);
  CloseServiceHandle(service);

  HKEY key = nullptr;
  LSTATUS status = RegCreateKeyExW(HKEY_LOCAL_MACHINE, parametersKey(name).c_str(), 0, nullptr, 0, KEY_WRITE,
                                   nullptr, &key, nullptr);
  if (status == ERROR_SUCCESS) {
    // The size is in bytes and covers the terminators in data, as the registry expects for this
    // type.
    const auto setMulti = [&](const wchar_t* value, const std::vector<std::string>& strings) {
      const std::wstring data = toMultiString(strings);
      return RegSetValueExW(key, value, 0, REG_MULTI_SZ, reinterpret_cast<const BYTE*>(data.data()),
                            static_cast<DWORD>(data.size() * sizeof(wchar_t)));
    };
    // Arguments is written even when the list is empty. The other two are written only when given,
    // so that their absence selects the defaults.
    status = setMulti(L"Arguments", clientArgs);
    if (status == ERROR_SUCCESS && !environment.empty()) status = setMulti(L"Environment", environment);
    if (status == ERROR_SUCCESS && !logFile.empty()) {
      const std::wstring data = widen(logFile);
      // The extra unit is the terminator, which REG_SZ data has to include.
      status = RegSetValueExW(key, L"LogFile", 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()),
                              static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t)));
    }
    RegCloseKey(key);
  }
  // The service is not taken back when this fails, and the message says so. A new install under
  // the same name needs an uninstall first.
  if (status != ERROR_SUCCESS) {
    return failed("the service " + narrow(name) + " is installed, but its parameters could not be stored",
                  static_cast<DWORD>(status));
  }
  std::printf("installed the service %s\n", narrow(name).c_str());
  return 0;
}

// Accepts either nothing or exactly --name NAME.
int uninstall(const std::vector<std::string>& args) {
  std::wstring name = kDefaultName;
  if (args.size() == 2 && args[0] == "--name") {
    name = widen(args[1]);
  } else if (!args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  ServiceManager manager(SC_MANAGER_CONNECT);
  if (manager.Get() == nullptr) return failed("cannot open the service manager", GetLastError());
  SC_HANDLE service = OpenServiceW(manager.Get(), name.c_str(), DELETE | SERVICE_QUERY_STATUS);
  if (service == nullptr) return failed("cannot open the service " + narrow(name), GetLastError());
  // Asked before the deletion, because a running service is only marked for deletion and
  // disappears after it stops. The answer only chooses the wording of the message.
  SERVICE_STATUS status{};
  const bool running = QueryServiceStatus(service, &status) && status.dwCurrentState != SERVICE_STOPPED;
  const bool deleted = DeleteService(service);
  // Read before CloseServiceHandle, which may change the last error.
  const DWORD error = GetLastError();
  CloseServiceHandle(service);
  if (!deleted) return failed("cannot remove the service " + narrow(name), error);
  std::printf(running ? "the service %s is removed once it stops\n" : "removed the service %s\n",
              narrow(name).c_str());
  return 0;
}

// --- The service itself.

class Service {
 public:
  // The stop event is manual-reset and starts unset. Once set it stays set, so a stop that arrives
  // between two waits is still seen by the next one.
  explicit Service(std::wstring name)
      : name_(std::move(name)), stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
    status_.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
  }

  void Run();

 private:
  static DWORD WINAPI control(DWORD code, DWORD, void*, void* context);
  void report(DWORD state, DWORD waitHintMs = 0);
  void reportStopped(DWORD win32Exit, DWORD clientStatus = 0);
  void say(const std::string& line);
  // Starts the client; its output goes to the log through a reader thread. NO_ERROR, or why not.
  DWORD startClient(const Configuration& config, PROCESS_INFORMATION& process, std::thread& reader);
  // Asks the client to log out and end, waiting a bounded time; ends it when it does not.
  void stopClient(HANDLE process, DWORD pid);

  // The installed name, which selects both the control handler registration and the Parameters
  // key.
  std::wstring name_;
  HANDLE stop_;
  SERVICE_STATUS_HANDLE handle_ = nullptr;
  SERVICE_STATUS status_{};
  // Written by Run's thread and by the reader thread. Run joins the reader before it returns, so
  // the log outlives its last use there.
  std::unique_ptr<RotatingLog> log_;
};

// Called by the service manager on another thread than Run's. It only sets the event and returns
// at once; the slow work of stopping, and each change of status_, stays on Run's thread, so
// status_ needs no lock.
DWORD WINAPI Service::control(DWORD code, DWORD, void*, void* context) {
  auto* self = static_cast<Service*>(context);
  switch (code) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
      SetEvent(self->stop_);
      return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
      return NO_ERROR;
    default:
      return ERROR_CALL_NOT_IMPLEMENTED;
  }
}

// Sends the whole status to the service manager. A pending state has to show progress through a
// rising checkpoint: repeated STOP_PENDING reports count 1, 2, 3, and a settled state sets it back
// to 0.
void Service::report(DWORD state, DWORD waitHintMs) {
  const bool pending = state == SERVICE_START_PENDING || state == SERVICE_STOP_PENDING;
  status_.dwCurrentState = state;
  // Stop and Shutdown are accepted only while running. The state stays RUNNING during the wait
  // before a restart, so a stop works there too.
  status_.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
  status_.dwWaitHint = waitHintMs;
  status_.dwCheckPoint = pending ? status_.dwCheckPoint + 1 : 0;
  SetServiceStatus(handle_, &status_);
}

// The service manager looks at the second code only when the first is
// ERROR_SERVICE_SPECIFIC_ERROR. After this report the process may be ended, so it has to be the
// last step of Run.
void Service::reportStopped(DWORD win32Exit, DWORD clientStatus) {
  status_.dwWin32ExitCode = win32Exit;
  status_.dwServiceSpecificExitCode = clientStatus;
  report(SERVICE_STOPPED);
}

// Adds the service's own lines to the client's output in the same file, with a prefix to tell them
// apart. Without an open log the line is dropped.
void Service::say(const std::string& line) {
  if (log_) log_->Write("bridge_client_service: " + line + "\n");
}

DWORD Service::startClient(const Configuration& config, PROCESS_INFORMATION& process, std::thread& reader) {
  const std::wstring folder = folderOf(ownPath());
  const std::wstring program = folder + L"\\" + kClientProgram;
  // The first word is the program itself, because the client finds its name there and its
  // arguments after it.
  std::vector<std::string> words{narrow(program)};
  words.insert(words.end(), config.arguments.begin(), config.arguments.end());
  std::wstring commandLine = widen(JoinCommandLine(words));

  std::vector<std::string> current;
  // The block has the layout that toMultiString builds: strings with terminators, ended by an
  // empty one.
  if (wchar_t* block = GetEnvironmentStringsW()) {
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) current.push_back(narrow(p));
    FreeEnvironmentStringsW(block);
  }
  std::vector<std::string> extra = config.environment;
  // Added last, so it replaces an entry of the same name from the service's environment or from
  // --env.
  extra.push_back(narrow(kServiceVariable));
  const std::wstring environment = toMultiString(MergeEnvironment(std::move(current), extra));

  // Only the two handles meant for the client are inheritable.
  SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  HANDLE readEnd = nullptr;
  HANDLE writeEnd = nullptr;
  if (!CreatePipe(&readEnd, &writeEnd, &inheritable, 0)) {
    const DWORD error = GetLastError();
    say("cannot make the pipe for the client's output: " + errorText(error));
    return error;
  }
  // CreatePipe applied the inheritable flag to both ends; the read end belongs to the service
  // alone, so the flag is taken off again.
  SetHandleInformation(readEnd, HANDLE_FLAG_INHERIT, 0);
  // Gives the client an input that is at its end at once, since nobody can type into a service.
  HANDLE input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                             OPEN_EXISTING, 0, nullptr);
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  startup.hStdInput = input;
  startup.hStdOutput = writeEnd;
  startup.hStdError = writeEnd;
  // Its own process group: the break event sent to that group reaches the client alone.
  const BOOL started =
      CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, TRUE,
                     CREATE_NEW_PROCESS_GROUP | CREATE_UNICODE_ENVIRONMENT,
                     const_cast<wchar_t*>(environment.c_str()), folder.c_str(), &startup, &process);
  // Kept before the CloseHandle calls, which may overwrite it. It means something only when
  // started is false.
  const DWORD error = GetLastError();
  // The client has its own copy by now. If this one stayed open, the pipe would never report its
  // end, the reader would wait for ever and so would the join in Run.
  CloseHandle(writeEnd);
  if (input != INVALID_HANDLE_VALUE) CloseHandle(input);
  if (!started) {
    CloseHandle(readEnd);
    say("cannot start " + narrow(program) + ": " + errorText(error));
    return error;
  }
  // Only the process handle is needed from here on; Run closes that one.
  CloseHandle(process.hThread);
  say("started " + narrow(program) + " (process " + std::to_string(process.dwProcessId) + ")");
  // Copies the pipe into the log in pieces of up to 4096 bytes, cut anywhere; the log itself takes
  // care of line ends. Reading fails once the last write end is closed, which ends the thread.
  // Reading without pause also keeps the client from blocking on a full pipe.
  reader = std::thread([this, readEnd] {
    char buffer[4096];
    DWORD n = 0;
    while (ReadFile(readEnd, buffer, sizeof buffer, &n, nullptr) && n > 0) log_->Write({buffer, n});
    CloseHandle(readEnd);
  });
  return NO_ERROR;
}

void Service::stopClient(HANDLE process, DWORD pid) {
  // 25 seconds: the 20 the client may take and 5 for ending it by force.
  const auto waitHint = static_cast<DWORD>(std::chrono::milliseconds(kStopWait + 5s).count());
  report(SERVICE_STOP_PENDING, waitHint);
  // The break event reaches the client's group alone. A console that cannot make one (wine's
  // has only Ctrl-C) gets Ctrl-C for that group instead, which the client accepts under the
  // service although a new process group starts with Ctrl-C switched off.
  if (!GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, pid)) {
    const std::string why = errorText(GetLastError());
    if (GenerateConsoleCtrlEvent(CTRL_C_EVENT, pid)) {
      say("the console cannot send the break event (" + why + "); sent Ctrl-C instead");
    } else {
      say("cannot send the break event or Ctrl-C to the client: " + why + ", then " +
          errorText(GetLastError()));
    }
  }
  const auto deadline = std::chrono::steady_clock::now() + kStopWait;
  // Waits in steps of one second instead of once for the whole time, so that each round can report
  // progress to the service manager.
  while (WaitForSingleObject(process, 1000) == WAIT_TIMEOUT) {
    if (std::chrono::steady_clock::now() >= deadline) {
      say("the client did not end within " + std::to_string(kStopWait.count()) + " s; ending it");
      // TerminateProcess only starts the ending, so a short wait follows before Run asks for the
      // exit code.
      TerminateProcess(process, kStatusInterrupted);
      WaitForSingleObject(process, 5000);
      return;
    }
    report(SERVICE_STOP_PENDING, waitHint);
  }
}

// Registers, reads the configuration, opens the log, then starts the client again and again until
// a stop request, a client that cannot be started or a final exit status ends the loop. The
// handler is registered first because report needs its handle; without one no state can be told to
// anyone.
void Service::Run() {
  handle_ = RegisterServiceCtrlHandlerExW(name_.c_str(), control, this);
  if (handle_ == nullptr) return;
  // The state stays START_PENDING until the first client process exists, with ten seconds
  // announced for it.
  report(SERVICE_START_PENDING, 10000);

  const Configuration config = readConfiguration(name_);
  log_ = std::make_unique<RotatingLog>(config.logFile, config.logMaxBytes, static_cast<int>(config.logFiles));
  // No client runs without a log: the error from opening becomes the service's exit code. Only
  // that code can tell the reason, as say has nowhere to write yet.
  if (const std::error_code ec = log_->Open()) {
    log_.reset();
    reportStopped(static_cast<DWORD>(ec.value()));
    return;
  }
  // A service has no console, and the break event travels only within one: this hidden one
  // is shared with the client. The service itself ignores every console event (a user's
  // log-off among them); its stop comes from the service manager.
  if (AllocConsole()) {
    if (HWND window = GetConsoleWindow()) ShowWindow(window, SW_HIDE);
  }
  SetConsoleCtrlHandler([](DWORD) -> BOOL { return TRUE; }, TRUE);

  // Waits of 1, 2, 4 seconds and so on up to 256, then 300 each time. A client that ran for ten
  // minutes or more brings the wait back to one second.
  Backoff backoff(1s, 5min, 10min);
  for (;;) {
    PROCESS_INFORMATION process{};
    std::thread reader;
    // A start that fails is not repeated, unlike a client that starts and then crashes.
    if (const DWORD error = startClient(config, process, reader); error != NO_ERROR) {
      reportStopped(error);
      return;
    }
    // Reported after the first start only; between restarts the state is left as it is.
    if (status_.dwCurrentState != SERVICE_RUNNING) report(SERVICE_RUNNING);
    const auto started = std::chrono::steady_clock::now();

    // The order matters: when both are signalled the lower index wins, so a client that has
    // already ended is treated as ended. The stop is not lost, because the wait before the restart
    // sees the event.
    HANDLE waits[] = {process.hProcess, stop_};
    const DWORD woke = WaitForMultipleObjects(2, waits, FALSE, INFINITE);
    const bool stopping = woke == WAIT_OBJECT_0 + 1;
    if (stopping) stopClient(process.hProcess, process.dwProcessId);
    DWORD exitStatus = 0;
    GetExitCodeProcess(process.hProcess, &exitStatus);
    CloseHandle(process.hProcess);
    // Lets the reader write the client's last output before the line about its end, and frees the
    // thread object for the next round.
    reader.join();
    say("bridge_client.exe ended with status " + DescribeStatus(exitStatus));

    // A requested stop counts as a success whatever status the client ended with, even after it
    // was ended by force.
    if (stopping) {
      reportStopped(NO_ERROR);
      return;
    }
    if (Decide(exitStatus) == AfterExit::Stop) {
      // The client's own status tells why: the service-specific exit code carries it.
      reportStopped(exitStatus == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR, exitStatus);
      return;
    }
    // The length of the run decides whether the waits start over.
    const auto ran =
        std::chrono::duration_cast<Backoff::Duration>(std::chrono::steady_clock::now() - started);
    const auto wait = backoff.After(ran);
    say("starting it again in " +
        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(wait).count()) + " s");
    // Serves as the pause and as the check for a stop: a timeout goes round the loop, a set event
    // leaves it with no client to end.
    if (WaitForSingleObject(stop_, static_cast<DWORD>(wait.count())) == WAIT_OBJECT_0) {
      report(SERVICE_STOP_PENDING, 1000);
      reportStopped(NO_ERROR);
      return;
    }
  }
}

// Runs on a thread of its own that the dispatcher starts. The Service object lives on its stack
// for the whole run.
void WINAPI serviceMain(DWORD argc, wchar_t** argv) {
  // The service manager passes the service's name first: the name it was installed under.
  Service service(argc > 0 ? argv[0] : kDefaultName);
  service.Run();
}

}  // namespace

int main() {
  int count = 0;
  // The wide command line is split here because plain char arguments would arrive in the ANSI code
  // page and lose letters outside it. Index 0, the program, is skipped.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  std::vector<std::string> args;
  for (int i = 1; wide != nullptr && i < count; ++i) args.push_back(narrow(wide[i]));
  if (wide != nullptr) LocalFree(wide);

  if (!args.empty() && args[0] == "install") return install({args.begin() + 1, args.end()});
  if (!args.empty() && args[0] == "uninstall") return uninstall({args.begin() + 1, args.end()});
  if (!args.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The name in the table is ignored for a service that has its process to itself, so an empty one
  // serves whatever --name was given. The null pair ends the table.
  wchar_t empty[] = L"";
  SERVICE_TABLE_ENTRYW table[] = {{empty, serviceMain}, {nullptr, nullptr}};
  // Blocks until the service has stopped. From a console it fails at once with the error checked
  // below, which then gets the usage text.
  if (!StartServiceCtrlDispatcherW(table)) {
    if (GetLastError() == ERROR_FAILED_SERVICE_CONTROLLER_CONNECT) {
      std::fputs("bridge_client_service: run by the service manager only; to register it:\n\n", stderr);
      std::fputs(kUsage, stderr);
      return 2;
    }
    return failed("cannot reach the service manager", GetLastError());
  }
  return 0;
}
