// A request handler for transport tests and the echo agent: answers
// {"Header":{"Code":0},"Data":{...the request's Data..., "Ifname":...,
// "Uri":...}}. Members of the request's "Data" steer it:
//   "Mode": "fail"  returns -1 (after making a reply the transport must drop)
//           "none"  returns 0 without a reply
//           "slow"  answers after "Ms" milliseconds
//           "held"  answers once the test releases the stats' gate
//   "Size": n       adds "Pad", a text of n bytes, to the reply
//   "SendType", "Connection": copied to the reply's "Header"
#pragma once

#include <condition_variable>
#include <mutex>
#include <string>

struct CommonJson;
struct UpdateConn;

// What the handler saw, for tests to check.
struct EchoStats {
    std::mutex lock;
    int calls = 0;
    int nullRequests = 0;
    std::string lastIfname;  // "(null)" for TCP
    std::string lastData;    // the request's "Data", printed compactly
    std::condition_variable gate;
    bool released = false;  // held requests answer once this is set

    int Calls() {
        std::lock_guard<std::mutex> hold(lock);
        return calls;
    }
    int NullRequests() {
        std::lock_guard<std::mutex> hold(lock);
        return nullRequests;
    }
    std::string LastIfname() {
        std::lock_guard<std::mutex> hold(lock);
        return lastIfname;
    }
    void Release() {
        std::lock_guard<std::mutex> hold(lock);
        released = true;
        gate.notify_all();
    }
};

// userData: an EchoStats, or null.
int EchoHandler(const char *ifname, UpdateConn *conn, CommonJson *request, CommonJson **reply,
                void *userData);
