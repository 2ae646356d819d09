// Pieces shared by the codec's files; not part of its public surface.
#pragma once

#include "http/http.h"

namespace tide::http {

// Releases a text of the record and empties its field.
void FreeText(char *&text);
// Releases the start-line texts and the header pairs.
void ReleaseMessageTexts(CommonHttpMsg *msg);
// Clears the previous message from a complete record, keeping the bytes
// that followed it for the next one.
void ResetForNextMessage(CommonHttpMsg *msg);

// Makes the receive buffer on first use and starts a new message on a
// complete record. 1 when a new message was started, 0 when the current
// one goes on, -1 when the buffer cannot be made.
int PrepareToParse(CommonHttpMsg *msg);
// Parses the start line and headers held in the buffer as far as they go.
// 0 to wait for more bytes (or done with the head), -1 when malformed.
int ParseBuffered(CommonHttpMsg *msg);

// Value of the leading decimal number of len bytes (blanks, then an
// optional sign, then digits); 0 when there is none. Saturates far above
// any 32-bit value instead of overflowing.
long long DecimalValue(const char *text, int len);

// Fills "Header/Auth" from an "Authorization" value; an unknown scheme
// leaves it empty.
void DecodeAuthorization(CommonJson *header, const char *value);
// Builds the "Authorization" value that "Header/Auth" asks for into a new
// text (*value stays null when it asks for none). -1 when the value would
// pass COMMON_HTTP_MAX_AUTH_VALUE or memory is short.
int EncodeAuthorization(CommonJson *auth, char **value);
// Clears a text that held a secret before it is released.
void WipeText(char *text);

// HTTP status for a result code of the system (0 success, negative failure).
int StatusOfResult(int result);

}  // namespace tide::http
