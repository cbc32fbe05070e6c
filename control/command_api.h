// What the control API's command routes share with the daemon: the limits
// of a command's request, the errors by which the daemon chooses an
// answer's status, and the checks a request passes before it reaches the
// Commander.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/commands.h"

namespace control {

// The largest body of a decoded command.
inline constexpr int64_t kMaxCommandBody = 1 << 20;
// The largest body of POST /status-doc.
inline constexpr int64_t kMaxStatusDoc = 32768;
// The longest device name, in bytes, once trimmed.
inline constexpr size_t kMaxDeviceNameLen = 64;
// The longest timed window of the ssh door.
inline constexpr int kSSHDoorMaxSeconds = 86400;

// The purposes a network may have.
inline constexpr std::string_view kPurposePlace = "place";
inline constexpr std::string_view kPurposeAlwaysOn = "always-on";
// The control planes an enrolment names.
inline constexpr std::string_view kControlPlaneGitHub = "github";
inline constexpr std::string_view kControlPlaneHosted = "hosted";

// What replaces a secret in an error answer.
inline constexpr std::string_view kRedacted = "[redacted]";

// 409.
inline const base::Error ErrAlreadyEnrolled = base::NewSentinel("device is already enrolled");
// 409.
inline const base::Error ErrNotEnrolled = base::NewSentinel("this device is not enrolled");
// 403.
inline const base::Error ErrForbidden = base::NewSentinel("forbidden");

// The status of a Commander's error: 409 for ErrAlreadyEnrolled or
// ErrNotEnrolled anywhere in its chain, 403 for ErrForbidden, 404 for the
// store's ErrNotFound, else 500.
int CommandStatus(const base::Error& err);

// Every occurrence of each non-empty secret, in order, replaced by
// "[redacted]".
std::string Redact(std::string message, const std::vector<std::string>& secrets);

// The checks of an enrolment request (the lane's keys belong together).
base::Status ValidateEnroll(const EnrollRequest& req);
// The checks of a rename: a device id, and a name that, trimmed, is not
// empty, at most kMaxDeviceNameLen bytes and free of control characters.
base::Status ValidateRename(std::string_view device_id, std::string_view name,
                            std::string_view account_token);

}  // namespace control
