#pragma once
// What the fakes that speak HTTPS share: a TLS server context from a certificate and
// key, a listener that announces its port ("port N" on standard output), the request
// read over TLS, and whole answers.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>

namespace quorvel::fakes {

// The server context, or exits after printing OpenSSL's errors.
inline SSL_CTX* server_context(const std::string& cert, const std::string& key) {
  SSL_CTX* context = SSL_CTX_new(TLS_server_method());
  if (!context || SSL_CTX_use_certificate_chain_file(context, cert.c_str()) != 1 ||
      SSL_CTX_use_PrivateKey_file(context, key.c_str(), SSL_FILETYPE_PEM) != 1) {
    ERR_print_errors_fp(stderr);
    std::exit(1);
  }
  return context;
}

// A listening socket on `address` (host order) and `port` (0: any free one); prints
// "port N" once it listens, or exits.
inline int listen_on(std::uint32_t address, int port, const char* name) {
  const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int reuse = 1;
  ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
  sockaddr_in bound{};
  bound.sin_family = AF_INET;
  bound.sin_addr.s_addr = htonl(address);
  bound.sin_port = htons(static_cast<uint16_t>(port));
  socklen_t length = sizeof bound;
  if (::bind(listener, reinterpret_cast<sockaddr*>(&bound), sizeof bound) != 0 || ::listen(listener, 64) != 0 ||
      ::getsockname(listener, reinterpret_cast<sockaddr*>(&bound), &length) != 0) {
    std::perror(name);
    std::exit(1);
  }
  std::cout << "port " << ntohs(bound.sin_port) << std::endl;
  return listener;
}

// The request head after the TLS handshake; "" when either fails.
inline std::string read_head(SSL* ssl) {
  std::string head;
  if (SSL_accept(ssl) != 1) return head;
  char buffer[4096];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 65536) {
    const int got = SSL_read(ssl, buffer, sizeof buffer);
    if (got <= 0) break;
    head.append(buffer, static_cast<std::size_t>(got));
  }
  return head.find("\r\n\r\n") == std::string::npos ? "" : head;
}

inline bool send_all(SSL* ssl, const std::string& bytes) {
  for (std::size_t done = 0; done < bytes.size();) {
    const int wrote = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
    if (wrote <= 0) return false;
    done += static_cast<std::size_t>(wrote);
  }
  return true;
}

// The value of header `name` in a request head (names compared without case), or "".
inline std::string header(const std::string& head, const std::string& name) {
  std::istringstream lines(head);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() <= name.size() || line[name.size()] != ':') continue;
    bool same = true;
    for (std::size_t i = 0; i < name.size(); ++i) same = same && std::tolower(line[i]) == std::tolower(name[i]);
    if (!same) continue;
    auto value = line.substr(name.size() + 1);
    value.erase(0, value.find_first_not_of(' '));
    value.erase(value.find_last_not_of("\r ") + 1);
    return value;
  }
  return "";
}

// A request's head with its method, target and host (without a port).
struct Request {
  std::string head, method, target, host;
};

// The request after the TLS handshake; none when the handshake or the head fails.
inline std::optional<Request> read_request(SSL* ssl) {
  Request request;
  request.head = read_head(ssl);
  if (request.head.empty()) return std::nullopt;
  std::istringstream first(request.head);
  first >> request.method >> request.target;
  const auto host = header(request.head, "Host");
  request.host = host.substr(0, host.find(':'));
  return request;
}

// Ends the connection: TLS close notice, then the socket.
inline void hang_up(SSL* ssl, int client) {
  SSL_shutdown(ssl);
  SSL_free(ssl);
  ::close(client);
}

// Sends one answer and closes the connection; with `drip_seconds` the head at once, then
// one body byte every `drip_seconds`.
inline void reply(SSL* ssl, int client, int status, const std::string& type, const std::string& body,
                  const std::string& location, int drip_seconds = 0) {
  std::string head = "HTTP/1.1 " + std::to_string(status) + " Fake\r\nContent-Type: " + type +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n";
  if (!location.empty()) head += "Location: " + location + "\r\n";
  head += "\r\n";
  if (drip_seconds > 0) {
    bool open = send_all(ssl, head);
    for (std::size_t i = 0; open && i < body.size(); ++i) {
      std::this_thread::sleep_for(std::chrono::seconds(drip_seconds));
      open = send_all(ssl, body.substr(i, 1));
    }
  } else {
    send_all(ssl, head + body);
  }
  hang_up(ssl, client);
}

}  // namespace quorvel::fakes
