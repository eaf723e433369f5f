// backend/utils/error_kinds.h: the kinds of failure a service reports to its caller, as typed
// exceptions (header only; no HTTP in it).
//
// A service throws the error of the kind that fits, with a text for the user; a route lets it
// pass, and the HTTP framework answers it in one place (http::status_for, see
// backend/http/README.md) as {"detail": text} with the kind's status:
//
//   NotFoundError          404  a project, document, file, plan, session or record that does not exist
//   InvalidInputError      400  bad input or paths (what a value error says)
//   ConflictError          409  a job already running, missing prerequisites
//   PermissionError        403  the caller may not do this
//   UnavailableError       503  an outside service cannot be reached
//   UpstreamTimeoutError   504  an outside service did not answer in time
//
// Code that is not serving a request catches ServiceError (or one kind) like any exception.
#pragma once

#include <stdexcept>
#include <string>

namespace quorvanel {

enum class ErrorKind { not_found, invalid_input, conflict, permission, unavailable, upstream_timeout };

class ServiceError : public std::runtime_error {
 public:
  ServiceError(ErrorKind kind, const std::string& message) : std::runtime_error(message), kind_(kind) {}
  ErrorKind kind() const noexcept { return kind_; }

 private:
  ErrorKind kind_;
};

class NotFoundError : public ServiceError {
 public:
  explicit NotFoundError(const std::string& message) : ServiceError(ErrorKind::not_found, message) {}
};

class InvalidInputError : public ServiceError {
 public:
  explicit InvalidInputError(const std::string& message) : ServiceError(ErrorKind::invalid_input, message) {}
};

class ConflictError : public ServiceError {
 public:
  explicit ConflictError(const std::string& message) : ServiceError(ErrorKind::conflict, message) {}
};

class PermissionError : public ServiceError {
 public:
  explicit PermissionError(const std::string& message) : ServiceError(ErrorKind::permission, message) {}
};

class UnavailableError : public ServiceError {
 public:
  explicit UnavailableError(const std::string& message) : ServiceError(ErrorKind::unavailable, message) {}
};

class UpstreamTimeoutError : public ServiceError {
 public:
  explicit UpstreamTimeoutError(const std::string& message)
      : ServiceError(ErrorKind::upstream_timeout, message) {}
};

}  // namespace quorvanel
