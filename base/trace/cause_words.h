// The words of a failure's cause as the user reads them: "文件不存在(9244)", short Chinese words
// in the program's own style and the code after them in brackets, for every code that can end
// a download, refuse a call or fail an online service.
//
// Source: the status lists (status_name.h). A code is looked up by its constant's name, first in
// a table of names whose cause is known, then by the prefix of its module (an HTTP pipe's own
// failure that is not the server's says "下载出错"); a server's HTTP status that no list names
// (403, 500) has the words of its class. A number that no list names is "未知错误". The words
// are UTF-8 in this file; the _gbk form converts them for the toolkit, which draws GBK.
//
// Pure functions of the code; any thread.
#pragma once

#include <cstddef>
#include <cstdint>

// The causes a user tells apart. Append only: the words are looked up by this number.
enum CauseKind : uint32_t {
    CAUSE_UNKNOWN = 0,           // 未知错误: a number no status list names
    CAUSE_NONE = 1,              // 无错误
    CAUSE_NOT_FOUND = 2,         // 文件不存在: HTTP 404, FTP 550, a missing file or seed
    CAUSE_SERVER_DOWN = 3,       // 无法连接服务器: refused, or no server left to try
    CAUSE_NO_HOST = 4,           // 找不到服务器: the name lookup found no such host
    CAUSE_TIMED_OUT = 5,         // 连接超时
    CAUSE_DISK_FULL = 6,         // 磁盘空间不足
    CAUSE_NO_PERMISSION = 7,     // 没有访问权限: HTTP 401/403/407, a file access denied
    CAUSE_BAD_LINK = 8,          // 链接无效
    CAUSE_CONNECTION_LOST = 9,   // 连接中断: reset, closed or cut short by the other side
    CAUSE_SERVER_BUSY = 10,      // 服务器忙: HTTP 502/503/504
    CAUSE_SERVER_ERROR = 11,     // 服务器出错: other HTTP 5xx
    CAUSE_SERVER_REPLY = 12,     // 服务器应答错误: an answer the program cannot use
    CAUSE_REQUEST_REFUSED = 13,  // 服务器拒绝请求: other HTTP 4xx, a service's refusal
    CAUSE_NETWORK_DOWN = 14,     // 网络连接失败: no data connection
    CAUSE_NETWORK_UNSUITED = 15, // 当前网络不支持: what a WAP gateway cannot pass
    CAUSE_SECURE_FAILED = 16,    // 安全连接失败: TLS
    CAUSE_FILE_ERROR = 17,       // 文件读写错误
    CAUSE_FILE_EXISTS = 18,      // 已存在同名文件
    CAUSE_TASK_EXISTS = 19,      // 任务已存在
    CAUSE_BAD_PATH = 20,         // 存放路径错误
    CAUSE_BAD_NAME = 21,         // 文件名错误
    CAUSE_NAME_TOO_LONG = 22,    // 文件名过长
    CAUSE_BAD_SIZE = 23,         // 文件大小错误
    CAUSE_BAD_CONTENT_ID = 24,   // 资源标识错误
    CAUSE_NO_MEMORY = 25,        // 内存不足
    CAUSE_DATA_DAMAGED = 26,     // 文件校验失败
    CAUSE_BAD_SEED = 27,         // 种子文件无效
    CAUSE_NO_SOURCES = 28,       // 没有可用的下载资源
    CAUSE_SUB_FILES_FAILED = 29, // 部分文件下载失败
    CAUSE_LOGIN_REFUSED = 30,    // 服务器拒绝登录
    CAUSE_TOO_MANY_TASKS = 31,   // 任务数已满
    CAUSE_BUSY = 32,             // 系统忙,请稍后再试
    CAUSE_NOT_ALLOWED = 33,      // 本次操作不允许
    CAUSE_NO_TASK = 34,          // 任务不存在
    CAUSE_NOT_LOGGED_IN = 35,    // 账号未登录
    CAUSE_ELSEWHERE = 36,        // 账号在另一地点登录
    CAUSE_SWITCHED_OFF = 37,     // 功能已关闭
    CAUSE_SETTINGS = 38,         // 设置文件错误
    CAUSE_SERVICE_ERROR = 39,    // 离线服务出错
    CAUSE_DOWNLOAD_ERROR = 40,   // 下载出错: a module's own failure with no cause of the above
    CAUSE_INTERNAL = 41,         // 程序内部错误: a caller's or the program's own fault
    CAUSE_READ_ONLY = 42,        // 磁盘只读: a read-only file system
    CAUSE_KIND_COUNT = 43,
};

// The cause of a code.
CauseKind cause_kind(int32_t code);
// The words of a cause (UTF-8, terminated, never empty); those of CAUSE_UNKNOWN for a number
// outside the list.
const char* cause_kind_words(uint32_t kind);
// "words(code)" in UTF-8 into out (size bytes): 0, or BUFFER_OVERFLOW (out emptied when size is
// not 0) when it does not fit; INVALID_ARGUMENT for a null out.
[[nodiscard]] int32_t cause_words(int32_t code, char* out, size_t size);
// The same text in GBK, as the toolkit draws it.
[[nodiscard]] int32_t cause_words_gbk(int32_t code, char* out, size_t size);
