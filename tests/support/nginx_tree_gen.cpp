/*
 * Builds nginx configuration text with fmt, writes it below one root and keeps the totals in an
 * NginxTree. writeNginxTree makes the directories first, then the certificate, and only then the
 * text, because appendServerBlock looks at the tree's certFile to decide whether a block gets TLS.
 * Configuration files go through writeFile, which records path and size; the certificate and key
 * go straight to writeOrAbort, so they stay out of files and bytes.
 */
#include "support/nginx_tree_gen.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string_view>

#include <fmt/format.h>

#include "support/cert_factory.h"

namespace korvane::testing {
namespace {

constexpr int kBlocksPerFile = 10;

// Makes one level only, so the parent must exist. A path that already exists is accepted, which
// lets a tree be written into a root that has these directories.
void makeDir(const std::string& path) {
  if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
    std::perror(path.c_str());
    std::abort();
  }
}

void writeOrAbort(const std::string& path, std::string_view content) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so an error such as a full disk may show in the stream state only
  // now. The check has to come after it.
  out.close();
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void writeFile(NginxTree& tree, const std::string& path, std::string_view content) {
  writeOrAbort(path, content);
  tree.files.push_back(path);
  tree.bytes += content.size();
}

// In fmt text a literal brace is doubled, so "{{" comes out as "{", while {root} is replaced. Each
// site brings two server names, 2000 names for 1000 sites, so the name hash needs a maximum far
// above nginx's default of 512.
std::string mainConfig(const std::string& root, int servers) {
  return fmt::format(
      "# {servers} generated server blocks.\n"
      "worker_processes 1;\n"
      "pid {root}/nginx.pid;\n"
      "error_log {root}/logs/error.log;\n"
      "\n"
      "events {{\n"
      "    worker_connections 1024;\n"
      "}}\n"
      "\n"
      "http {{\n"
      "    access_log {root}/logs/access.log;\n"
      "    client_body_temp_path {root}/tmp/body;\n"
      "    proxy_temp_path {root}/tmp/proxy;\n"
      "    fastcgi_temp_path {root}/tmp/fastcgi;\n"
      "    uwsgi_temp_path {root}/tmp/uwsgi;\n"
      "    scgi_temp_path {root}/tmp/scgi;\n"
      "    server_names_hash_max_size 131072;\n"
      "    server_names_hash_bucket_size 128;\n"
      "    default_type application/octet-stream;\n"
      "    sendfile on;\n"
      "    keepalive_timeout 65;\n"
      "\n"
      "    include {root}/servers/*.conf;\n"
      "}}\n",
      fmt::arg("servers", servers), fmt::arg("root", root));
}

// Appends to out, so one string can collect several blocks before it is written. The tree must
// already hold its certificate paths if the block is to have TLS.
void appendServerBlock(std::string& out, int site, const NginxTree& tree) {
  fmt::format_to(std::back_inserter(out),
                 "# site {site}\n"
                 "server {{\n"
                 "    listen 80;\n",
                 fmt::arg("site", site));
  if (!tree.certFile.empty()) {
    fmt::format_to(std::back_inserter(out),
                   "    listen 443 ssl;\n"
                   "    ssl_certificate {cert};\n"
                   "    ssl_certificate_key {key};\n"
                   "    ssl_protocols TLSv1.2 TLSv1.3;\n"
                   "    ssl_session_timeout 1d;\n"
                   "    ssl_prefer_server_ciphers on;\n",
                   fmt::arg("cert", tree.certFile), fmt::arg("key", tree.keyFile));
  }
  // The proxy port stays within 8000 to 8999 and repeats after 1000 sites: site 1 gets 8001, site
  // 999 gets 8999, site 1000 gets 8000 and site 1001 gets 8001 again.
  fmt::format_to(std::back_inserter(out),
                 "    server_name site{site}.example.test www.site{site}.example.test;\n"
                 "    root /srv/www/site{site}/public;\n"
                 "    index index.html index.htm;\n"
                 "    client_max_body_size 16m;\n"
                 "    gzip on;\n"
                 "    gzip_types text/css application/javascript application/json;\n"
                 "\n"
                 "    location / {{\n"
                 "        try_files $uri $uri/ /index.html =404;\n"
                 "    }}\n"
                 "    location /api/ {{\n"
                 "        proxy_pass http://127.0.0.1:{port};\n"
                 "        proxy_http_version 1.1;\n"
                 "        proxy_set_header Connection \"\";\n"
                 "        proxy_set_header Host $host;\n"
                 "        proxy_set_header X-Real-IP $remote_addr;\n"
                 "        proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                 "        proxy_read_timeout 60s;\n"
                 "    }}\n"
                 "    location ~* \\.(css|js|png|jpg|svg|woff2)$ {{\n"
                 "        expires 30d;\n"
                 "        add_header Cache-Control \"public, max-age=2592000\";\n"
                 "    }}\n"
                 "    location ^~ /.well-known/acme-challenge/ {{\n"
                 "        root /srv/www/site{site}/acme;\n"
                 "        default_type \"text/plain\";\n"
                 "    }}\n"
                 "}}\n"
                 "\n",
                 fmt::arg("site", site), fmt::arg("port", 8000 + site % 1000));
}

// Setting certFile and keyFile is what turns TLS on for the blocks rendered later; without this
// call both stay empty.
void writeCertificate(const std::string& root, NginxTree& tree) {
  makeDir(root + "/certs");
  TestCert cert = makeLeaf({"*.example.test", "example.test"});
  tree.certFile = root + "/certs/site.pem";
  tree.keyFile = root + "/certs/site.key";
  writeOrAbort(tree.certFile, cert.certPem);
  writeOrAbort(tree.keyFile, cert.keyPem);
  ::chmod(tree.keyFile.c_str(), 0600);
}

}  // namespace

NginxTree writeNginxTree(const std::string& root, int servers, const NginxTreeOptions& options) {
  NginxTree tree;
  tree.servers = servers;
  tree.mainFile = root + "/nginx.conf";
  // nginx does not create missing parent directories for its logs and temporary paths, so logs and
  // tmp must be there before it runs on the tree.
  for (const char* dir : {"/servers", "/logs", "/tmp"}) makeDir(root + dir);
  if (options.tls) writeCertificate(root, tree);
  writeFile(tree, tree.mainFile, mainConfig(root, servers));

  std::string content;
  // With 25 servers, first takes the values 1, 11 and 21, and the files hold sites 1 to 10, 11 to
  // 20 and 21 to 25. The integer division first / 10 numbers them 0, 1 and 2, giving
  // sites-00000.conf to sites-00002.conf. With 0 servers no site file is written, and nginx
  // accepts an include pattern that matches nothing.
  for (int first = 1; first <= servers; first += kBlocksPerFile) {
    content.clear();
    for (int site = first; site < first + kBlocksPerFile && site <= servers; ++site)
      appendServerBlock(content, site, tree);
    writeFile(tree, fmt::format("{}/servers/sites-{:05}.conf", root, first / kBlocksPerFile),
              content);
  }
  return tree;
}

}  // namespace korvane::testing
