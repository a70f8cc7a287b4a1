// The content security policy header of the web views' answers.
//
// The base policy (app_config.h) has no script directive, so default-src
// 'self' governs scripts. The shell injects scripts of its own (the bridge,
// the dialog, notification and link scripts, the page configuration script);
// they are admitted by their hashes, which adds a script-src directive with
// 'self' and those hashes — never 'unsafe-inline', 'unsafe-eval' or
// 'wasm-unsafe-eval'. An HTML answer also carries a fresh nonce in style-src,
// which the page's inline style element receives. A nonce turns
// 'unsafe-inline' off for <style> elements without it and for style="…"
// attributes in markup; CSSOM changes and Vue's style bindings still apply.
//
// When the site URL is a loopback address (the local service), connect-src is
// extended by exactly that origin in its http(s) and ws(s) forms and by the
// local object-storage origin; the base policy alone admits only
// http://localhost:* and WebSockets on default ports. Never a wildcard port: a
// ws: source also matches http: on the same host and port.
//
// The header for the demo deployment (site http://127.0.0.1:8787, object
// storage on 127.0.0.2), with nonce N and hashes H1 H2, reads:
//
//   default-src 'self'; script-src 'self' 'sha256-H1' 'sha256-H2';
//   connect-src 'self' https: http://localhost:* ws://* wss://*
//   http://127.0.0.1:8787 ws://127.0.0.1:8787 http://127.0.0.2:8787;
//   img-src 'self' blob: data: https: http:; media-src 'self' blob: https: http:;
//   style-src 'self' 'unsafe-inline' 'nonce-N'; font-src 'self' data: https:;
//
// (one line, one space after each ';'). For a site on another host the
// connect-src directive is the base policy's, unchanged.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "korvantis/config/deployment.h"

namespace korvantis::config {

// The sources appended to connect-src for a deployment (empty unless the site
// URL is loopback).
std::vector<std::string> loopback_connect_sources(const Deployment& deployment);

// The header value. An empty nonce leaves style-src as the base policy has it
// (for answers that are not pages, such as scripts). Throws
// std::invalid_argument when the nonce or a hash is not of the base64 form
// (they go into a header).
std::string content_security_policy(const Deployment& deployment, std::string_view nonce,
                                    const std::vector<std::string>& script_hashes);

// The same for the process's deployment.
std::string content_security_policy(std::string_view nonce,
                                    const std::vector<std::string>& script_hashes);

// The policy form of a script's SHA-256: 'sha256-<base64>' with the quotes.
std::string script_hash(std::string_view script_text);

// A fresh nonce: 16 random bytes from the system's generator, base64.
std::string make_nonce();

}  // namespace korvantis::config
