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

// What a status means, for the operator's lines ("the workstation is not
// responding").
constexpr const char* DescribeStatus(StatusCode status) {
  switch (status) {
    case kStatusOk: return "success";
    case kStatusBadCommand: return "no such command";
    case kStatusNotReady: return "the workstation sent another byte where it should be ready";
    case kStatusTimeout: return "the workstation is not responding";
    case kStatusFileError: return "the file cannot be found, opened, created or written, or is protected";
    case kStatusShortRead: return "the file yielded fewer bytes than its length";
    case kStatusNoVerdict: return "the workstation's verdict on the test pattern did not come";
    case kStatusNoSpeed: return "no line speed carried the test patterns";
    case kStatusBadDirectory: return "the directory cannot be entered, or a tree entry was malformed";
    case kStatusChdirFailed: return "the directory cannot be entered";
    case kStatusMkdirFailed: return "the directory cannot be made";
    case kStatusRmdirFailed: return "the directory cannot be removed";
    case kStatusDeleteFailed: return "the file cannot be deleted";
    case kStatusChecksum: return "a block arrived damaged on every attempt";
    default: return "unknown status";
  }
}
