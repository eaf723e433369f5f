// backend/runtime/hardware/serial_port.h: the serial ports of this machine, found in /sys and
// driven in-process through termios, for the board monitor, the board discovery, the generic
// hardware runtime and the connectivity probe.
//
// A port is only ever opened by its checked path: the real path of the name given must lie
// under /dev and be a character device, and the opened descriptor must again be a character
// device and a terminal (isatty) before anything is read or written. A name that leads to a
// regular file, a symlink out of /dev or a non-terminal device (/dev/zero) is refused, so a
// port setting can never stream a file into log lines or events. Opens use O_NOCTTY.
//
// Threads: any thread but the event loop (every call blocks on the device or the file system);
// one SerialPort belongs to one thread at a time, except wake(), which any thread may call.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quorvanel {

// What the in-process serial support is called where the dependency rows show it, and how it
// is made available (it is part of the backend on Linux and macOS).
inline constexpr const char* kSerialLibraryName = "termios";
inline constexpr const char* kSerialLibraryInstall = "内置于后端 (Linux/macOS termios)";
// Whether this build drives serial ports in-process.
bool serial_library_available();

// One port as the system describes it. vid and pid are four lower-case hex digits, empty when
// the port is not on USB.
struct SerialPortInfo {
  std::string device;  // "/dev/ttyUSB0"
  std::string description;
  std::string manufacturer;
  std::string product;
  std::string hwid;
  std::string vid;
  std::string pid;
  std::string serial_number;
};

// The serial ports of the machine: every /sys/class/tty entry backed by a device (USB, ACM,
// platform UARTs with a driver), sorted by device name. `sys_root` and `dev_root` are "/sys"
// and "/dev" except in tests. Never throws: an unreadable tree gives no ports.
std::vector<SerialPortInfo> list_serial_ports(const std::filesystem::path& sys_root = "/sys",
                                              const std::filesystem::path& dev_root = "/dev");

// The real path of a port name when it names a character device under /dev; else the reason
// it is refused ("串口路径无效: ...").
struct CheckedSerialPath {
  std::optional<std::string> path;
  std::string error;
};
CheckedSerialPath check_serial_path(const std::string& name);
// The name a port's serial port lock goes by: its real path when it has one, so that two
// names of one device share the lock; else the name as given.
std::string serial_lock_key(const std::string& name);

class SerialPort {
 public:
  SerialPort() = default;
  ~SerialPort();
  SerialPort(SerialPort&& other) noexcept;
  SerialPort& operator=(SerialPort&& other) noexcept;
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Opens the checked path of `name` raw at `baud` (8N1, no flow control); empty on success,
  // else the error text (and nothing stays open).
  std::string open(const std::string& name, int baud);
  bool is_open() const { return fd_ >= 0; }
  const std::string& path() const { return path_; }

  // Up to `max` bytes that arrive within `timeout` (nullopt: until data, wake() or a failure).
  // Empty on time-out or wake(); nullopt with `error` set when the port failed or went away.
  std::optional<std::string> read_some(size_t max, std::optional<std::chrono::milliseconds> timeout, std::string& error);
  // Writes all of `data` within `timeout`; empty on success, else the error text.
  std::string write_all(const std::string& data, std::chrono::milliseconds timeout);
  // Makes a read_some waiting now (or the next one) return at once; any thread.
  void wake();
  void close();

 private:
  int fd_ = -1;
  int wake_fd_ = -1;
  std::string path_;
};

}  // namespace quorvanel
