// Where quorvel-sub takes the password from: a file, a prompt on the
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

// The password, or nothing (with a line on standard error) when the chosen
// source cannot be read.
std::optional<QString> readPassword(const PasswordChoice &choice);
