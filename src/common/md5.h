// MD5 message digest (RFC 1321), incremental and in one call.
#pragma once

struct CommonMd5;
using CommonMd5Handle = CommonMd5 *;

inline constexpr int COMMON_MD5_DIGEST_LEN = 16;
// 32 lowercase hexadecimal digits and a NUL.
inline constexpr int COMMON_MD5_HEX_LEN = 33;

int Common_Md5_Create(CommonMd5Handle *out);
// Feeds len bytes; len <= 0 feeds nothing.
int Common_Md5_Append(CommonMd5Handle handle, const void *data, int len);
// Completes the digest into digest (16 bytes) and/or hex (33 bytes), either
// may be null. A context is finished once.
int Common_Md5_Finish(CommonMd5Handle handle, unsigned char *digest, char *hex);
int Common_Md5_Destroy(CommonMd5Handle *handle);
// -1 for null data, len <= 0 or no output.
int Common_Md5_Simply(const void *data, int len, unsigned char *digest, char *hex);
