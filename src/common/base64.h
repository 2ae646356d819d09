// Base64 with the standard alphabet (RFC 4648). Results come from the
// tracked allocator, end with a NUL that the length does not count, and
// are released by the caller with Common_Free.
#pragma once

// (len + 2) / 3 * 4 characters. Empty data gives "" and 0; no memory
// gives null and 0.
char *Common_Base64_Encode(const unsigned char *data, int len, int *outLen);
// Lenient: characters outside the alphabet are skipped, "=" counts as 0
// and as padding, an incomplete last group still gives 3 bytes (less the
// padding seen). Never fails on content; no memory gives null and 0.
unsigned char *Common_Base64_Decode(const char *text, unsigned len, int *outLen);
