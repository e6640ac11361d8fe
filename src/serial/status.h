// Status values: the result of every receiving routine and command handler.
#pragma once

#include <cstdint>

using StatusCode = int32_t;

constexpr StatusCode kStatusOk = 0;
constexpr StatusCode kStatusBadCommand = 1;      // key 0 or no such command
constexpr StatusCode kStatusNotReady = 6;        // another byte than ReadyByte
constexpr StatusCode kStatusTimeout = 13;        // workstation not responding
constexpr StatusCode kStatusFileError = 14;      // find, open, create, write, protected
constexpr StatusCode kStatusShortRead = 15;      // file yielded too few bytes
constexpr StatusCode kStatusNoVerdict = 17;      // negotiation verdict missing
constexpr StatusCode kStatusNoSpeed = 18;        // no speed carried the patterns
constexpr StatusCode kStatusBadDirectory = 19;   // cannot enter; bad entry byte
constexpr StatusCode kStatusChdirFailed = 24;
constexpr StatusCode kStatusMkdirFailed = 25;
constexpr StatusCode kStatusRmdirFailed = 26;
constexpr StatusCode kStatusDeleteFailed = 27;
constexpr StatusCode kStatusChecksum = 45;       // wrong trailer on every attempt
