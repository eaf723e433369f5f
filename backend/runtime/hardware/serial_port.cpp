#include "backend/runtime/hardware/serial_port.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <utility>

#include "backend/utils/text_util.h"

namespace quorvanel {

namespace fs = std::filesystem;

namespace {

std::string serial_sys_attribute(const fs::path& dir, const char* name) {
  std::ifstream in(dir / name);
  std::string value;
  std::getline(in, value);
  return trim(value);
}

// The USB device folder above a tty's device folder (the one holding idVendor), if any.
std::optional<fs::path> serial_usb_device_dir(const fs::path& device_dir) {
  std::error_code ec;
  fs::path dir = fs::canonical(device_dir, ec);
  if (ec) return std::nullopt;
  for (int depth = 0; depth < 5 && !dir.empty() && dir != dir.root_path(); ++depth, dir = dir.parent_path()) {
    if (fs::exists(dir / "idVendor", ec)) return dir;
  }
  return std::nullopt;
}

std::optional<speed_t> serial_speed(int baud) {
  static const std::pair<int, speed_t> table[] = {
      {1200, B1200},       {2400, B2400},       {4800, B4800},       {9600, B9600},       {19200, B19200},
      {38400, B38400},     {57600, B57600},     {115200, B115200},   {230400, B230400},   {460800, B460800},
      {500000, B500000},   {576000, B576000},   {921600, B921600},   {1000000, B1000000}, {1500000, B1500000},
      {2000000, B2000000}, {3000000, B3000000}, {4000000, B4000000},
  };
  for (const auto& [rate, code] : table)
    if (rate == baud) return code;
  return std::nullopt;
}

std::string serial_errno_text(int err) { return std::strerror(err); }

}  // namespace

bool serial_library_available() { return true; }

std::vector<SerialPortInfo> list_serial_ports(const fs::path& sys_root, const fs::path& dev_root) {
  std::vector<SerialPortInfo> ports;
  std::error_code ec;
  const fs::path class_dir = sys_root / "class" / "tty";
  for (fs::directory_iterator it(class_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const fs::path entry = it->path();
    const fs::path device_dir = entry / "device";
    std::error_code dev_ec;
    if (!fs::exists(device_dir, dev_ec)) continue;  // virtual terminals and ptys have no device
    const std::string name = entry.filename().string();
    std::error_code drv_ec;
    const fs::path driver = fs::read_symlink(device_dir / "driver", drv_ec);
    // The legacy 8250 driver lists placeholders for UARTs that are not there.
    if (!drv_ec && driver.filename() == "serial8250") continue;
    SerialPortInfo info;
    info.device = (dev_root / name).string();
    info.description = name;
    info.hwid = "n/a";
    if (auto usb = serial_usb_device_dir(device_dir)) {
      info.vid = to_lower(serial_sys_attribute(*usb, "idVendor"));
      info.pid = to_lower(serial_sys_attribute(*usb, "idProduct"));
      info.serial_number = serial_sys_attribute(*usb, "serial");
      info.manufacturer = serial_sys_attribute(*usb, "manufacturer");
      info.product = serial_sys_attribute(*usb, "product");
      if (!info.product.empty()) info.description = info.product;
      info.hwid = "USB VID:PID=" + info.vid + ":" + info.pid;
      if (!info.serial_number.empty()) info.hwid += " SER=" + info.serial_number;
    }
    ports.push_back(std::move(info));
  }
  std::sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.device < b.device; });
  return ports;
}

CheckedSerialPath check_serial_path(const std::string& name) {
  CheckedSerialPath out;
  const std::string refused = "串口路径无效: " + name;
  if (name.empty() || name.find('\0') != std::string::npos) {
    out.error = refused;
    return out;
  }
  std::error_code ec;
  const fs::path real = fs::canonical(name, ec);
  if (ec) {
    out.error = refused + " (" + ec.message() + ")";
    return out;
  }
  const std::string text = real.string();
  struct stat st {};
  if (text.rfind("/dev/", 0) != 0 || ::stat(text.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) {
    out.error = refused + " (不是 /dev 下的字符设备)";
    return out;
  }
  out.path = text;
  return out;
}

std::string serial_lock_key(const std::string& name) {
  std::error_code ec;
  const fs::path real = fs::canonical(name, ec);
  return ec ? name : real.string();
}

SerialPort::~SerialPort() { close(); }

SerialPort::SerialPort(SerialPort&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), wake_fd_(std::exchange(other.wake_fd_, -1)), path_(std::move(other.path_)) {}

SerialPort& SerialPort::operator=(SerialPort&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
    wake_fd_ = std::exchange(other.wake_fd_, -1);
    path_ = std::move(other.path_);
  }
  return *this;
}

std::string SerialPort::open(const std::string& name, int baud) {
  close();
  const CheckedSerialPath checked = check_serial_path(name);
  if (!checked.path) return checked.error;
  const auto speed = serial_speed(baud);
  if (!speed) return "不支持的波特率: " + std::to_string(baud);
  const int fd = ::open(checked.path->c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return *checked.path + ": " + serial_errno_text(errno);
  auto fail = [&](const std::string& why) {
    ::close(fd);
    return *checked.path + ": " + why;
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISCHR(st.st_mode)) return fail("不是字符设备");
  if (!::isatty(fd)) return fail("不是串口终端");
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return fail(serial_errno_text(errno));
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  tio.c_cflag &= ~(CSTOPB | CRTSCTS);
  tio.c_iflag &= ~(IXON | IXOFF | IXANY);
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  ::cfsetispeed(&tio, *speed);
  ::cfsetospeed(&tio, *speed);
  if (::tcsetattr(fd, TCSANOW, &tio) != 0) return fail(serial_errno_text(errno));
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) return fail(serial_errno_text(errno));
  fd_ = fd;
  wake_fd_ = wake;
  path_ = *checked.path;
  return {};
}

std::optional<std::string> SerialPort::read_some(size_t max, std::optional<std::chrono::milliseconds> timeout,
                                                 std::string& error) {
  if (fd_ < 0) {
    error = "串口未打开";
    return std::nullopt;
  }
  pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
  const int wait_ms = timeout ? static_cast<int>(timeout->count()) : -1;
  const int n = ::poll(fds, 2, wait_ms);
  if (n < 0) {
    if (errno == EINTR) return std::string();
    error = serial_errno_text(errno);
    return std::nullopt;
  }
  if (fds[1].revents & POLLIN) {
    uint64_t count = 0;
    [[maybe_unused]] ssize_t drained = ::read(wake_fd_, &count, sizeof count);
    return std::string();
  }
  if (n == 0) return std::string();
  if (fds[0].revents & (POLLERR | POLLNVAL)) {
    error = "设备已断开";
    return std::nullopt;
  }
  std::string data(std::max<size_t>(1, max), '\0');
  const ssize_t got = ::read(fd_, data.data(), data.size());
  if (got < 0) {
    if (errno == EAGAIN || errno == EINTR) return std::string();
    error = serial_errno_text(errno);
    return std::nullopt;
  }
  if (got == 0) {
    // Readable with nothing to read: the line hung up.
    error = "设备已断开";
    return std::nullopt;
  }
  data.resize(static_cast<size_t>(got));
  return data;
}

std::string SerialPort::write_all(const std::string& data, std::chrono::milliseconds timeout) {
  if (fd_ < 0) return "串口未打开";
  if (!::isatty(fd_)) return "不是串口终端";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd_, data.data() + done, data.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return serial_errno_text(errno);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "串口写入超时";
    pollfd pfd{fd_, POLLOUT, 0};
    ::poll(&pfd, 1, static_cast<int>(left.count()));
  }
  return {};
}

void SerialPort::wake() {
  if (wake_fd_ < 0) return;
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_fd_, &one, sizeof one);
}

void SerialPort::close() {
  if (fd_ >= 0) ::close(fd_);
  if (wake_fd_ >= 0) ::close(wake_fd_);
  fd_ = -1;
  wake_fd_ = -1;
  path_.clear();
}

}  // namespace quorvanel
