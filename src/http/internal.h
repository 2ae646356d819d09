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

// HTTP status for a result code of the system (0 success, negative failure).
int StatusOfResult(int result);

}  // namespace tide::http
