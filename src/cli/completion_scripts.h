// Shell-completion scripts for the command tree: the command names, each
// command's options and the words some commands take.
#pragma once

#include <string>

#include <CLI/CLI.hpp>

namespace korvane::cli {

std::string bashCompletion(const CLI::App& root);
std::string zshCompletion(const CLI::App& root);
std::string fishCompletion(const CLI::App& root);
std::string powershellCompletion(const CLI::App& root);

}  // namespace korvane::cli
