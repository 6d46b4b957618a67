// Where the tools take the password from: a file, a prompt on the
// terminal, or an environment variable; never the command line, where the
// process list would show it.
#pragma once

#include <QString>

#include <optional>

struct PasswordChoice {
  QString file;         // --password-file
  bool prompt = false;  // --password-prompt
};

constexpr const char *kPasswordVariable = "QUORVEL_PASSWORD";

// The most a password source is read: a first line that has not ended by
// then is no password (a device such as /dev/zero never ends at all).
constexpr int kMostPasswordBytes = 4096;

// The password, or nothing (with a line on standard error) when the chosen
// source cannot be read or holds no password of at most kMostPasswordBytes.
std::optional<QString> readPassword(const PasswordChoice &choice);

// Whether the user chose a source: a file, the prompt, or a password in
// the environment.
bool passwordGiven(const PasswordChoice &choice);
