#pragma once
// How an outbound transaction travels.
enum SocketType { SockStream = 1, SockDgram = 2 };
