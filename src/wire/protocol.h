// The bytes on the line: protocol bytes, refusal bytes, command keys and the
// wire facts both ends share (Glimbrel, glimbrel-ws and GWS).
#pragma once

#include <cstdint>

// Protocol bytes.
constexpr uint8_t ReadyByte = '?';      // workstation: ready, go on
constexpr uint8_t DoneByte = '!';       // step done, go on
constexpr uint8_t FailByte = '1';       // a set-up step failed
constexpr uint8_t AckByte = 'Y';        // block accepted (echoed by its sender)
constexpr uint8_t NakByte = 'N';        // block refused
constexpr uint8_t LinkCheckByte = 'L';  // link probe
constexpr uint8_t FileByte = 'F';       // a file follows
constexpr uint8_t DirByte = 'D';        // a directory follows
constexpr uint8_t EndByte = 'E';        // end of a directory
constexpr uint8_t TextByte = 'T';       // convert line ends
constexpr uint8_t ProtectByte = 'P';    // do not overwrite
constexpr uint8_t OverwriteByte = 'O';  // may replace (Glimbrel: any but 'P')

// Access-method bytes of the parameter exchange.
constexpr uint8_t kMethodBiosByte = 'B';
constexpr uint8_t kMethodUartByte = 'H';

// Speed indices of the parameter exchange, with their line rates.
constexpr int kSpeedCount = 10;          // indices 0 (300 baud) to 9 (115200)
constexpr int kBiosSpeedCount = 6;       // the BIOS method reaches 9600 only

constexpr uint32_t BaudRate[kSpeedCount] = {300,   600,   1200,  2400,  4800,
                                            9600,  19200, 38400, 57600, 115200};

// Refusal bytes, each sent in place of the byte the workstation awaits next.
constexpr uint8_t kRefuseFileProtected = 0xA0;   // exists, protection asked
constexpr uint8_t kRefuseFileNotFound = 0xA4;    // cannot be found or opened
constexpr uint8_t kRefuseCannotCreate = 0xA5;    // file cannot be created
constexpr uint8_t kRefuseCannotEnterDir = 0xAE;
constexpr uint8_t kRefuseCannotMakeDir = 0xAF;
constexpr uint8_t kRefuseCannotRemoveDir = 0xB0;
constexpr uint8_t kRefuseCannotDelete = 0xB1;

// Command keys.
constexpr uint8_t kKeyQuit = '1';
constexpr uint8_t kKeyDir = '2';
constexpr uint8_t kKeyChangeDir = '3';
constexpr uint8_t kKeySendToAmiga = '4';
constexpr uint8_t kKeyReceiveFromAmiga = '5';
constexpr uint8_t kKeyMakeDir = '6';
constexpr uint8_t kKeyRemoveDir = '7';
constexpr uint8_t kKeyDeleteFile = '8';

// Blocks: payloads of 2 to 256 bytes carry a 16-bit sum, high byte first;
// 0 or 1 byte travel raw with no answer.
constexpr int kMaxBlock = 256;
constexpr int kMaxDataBlock = 255;
constexpr int kPatternLength = 255;  // speed-negotiation test pattern
