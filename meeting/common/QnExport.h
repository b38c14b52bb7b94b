// Classes that the meeting libraries export to the other modules of the client.
#pragma once
#define QN_EXPORT __attribute__((visibility("default")))
