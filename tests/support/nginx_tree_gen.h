// A generated nginx configuration tree of many server blocks, for the
// parser and scan tests and benchmarks and for running nginx -t on it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace korvane::testing {

struct NginxTreeOptions {
  // "listen 443 ssl" with a certificate and key in every block; without it
  // the blocks serve plain HTTP only.
  bool tls = true;
};

struct NginxTree {
  std::string mainFile;            // root/nginx.conf
  std::vector<std::string> files;  // every configuration file, the main file first
  std::string certFile;            // root/certs/site.pem, shared by all blocks; empty without TLS
  std::string keyFile;
  size_t bytes = 0;  // bytes of all configuration files
  int servers = 0;
};

// Writes into root (an existing directory) nginx.conf, which includes
// root/servers/*.conf, and one servers/sites-NNNNN.conf per ten server blocks.
// Site i (from 1) is named site<i>.example.test and www.site<i>.example.test
// and listens on 80 and, with TLS, on 443. Every path in the tree lies below
// root (pid, logs and temporary files included), so nginx -t -c root/nginx.conf
// touches nothing else. Aborts the program when a file cannot be written.
NginxTree writeNginxTree(const std::string& root, int servers, const NginxTreeOptions& options = {});

}  // namespace korvane::testing
