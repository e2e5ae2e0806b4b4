/*
 * Reads facts about processes from /proc and the kernel's socket diagnostics. Finding a peer
 * process takes two steps: a netlink query turns the local socket into the inode of its other end,
 * then the descriptor links of each candidate are searched for that inode. Failures come back as
 * 0, false, -1 or an empty list, not as exceptions.
 */
#include "ybase/system/YProcessStatus.h"

#include <dirent.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <linux/sock_diag.h>
#include <linux/unix_diag.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// The inode of the peer of a connected local socket, asked of the kernel's
// socket diagnostics; 0 when it does not tell.
unsigned long localPeerInode(int socketHandle)
{
    struct stat info;
    if (fstat(socketHandle, &info) != 0 || !S_ISSOCK(info.st_mode))
        return 0;
    int diag = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (diag < 0)
        return 0;
    struct {
        nlmsghdr header;
        unix_diag_req request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    // Without a dump flag the request asks for the single socket named by its inode, so one recv
    // is enough for the answer.
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_UNIX;
    message.request.udiag_states = ~0u;
    message.request.udiag_ino = static_cast<unsigned>(info.st_ino);
    message.request.udiag_show = UDIAG_SHOW_PEER;
    message.request.udiag_cookie[0] = ~0u;  // no cookie: look up by inode alone
    message.request.udiag_cookie[1] = ~0u;
    unsigned long peer = 0;
    alignas(nlmsghdr) char answer[4096];
    if (send(diag, &message, sizeof message, 0) == static_cast<ssize_t>(sizeof message)) {
        ssize_t got = recv(diag, answer, sizeof answer, 0);
        auto* reply = reinterpret_cast<nlmsghdr*>(answer);
        // An error answer has another message type and leaves peer at 0.
        if (got > 0 && NLMSG_OK(reply, static_cast<unsigned>(got)) && reply->nlmsg_type == SOCK_DIAG_BY_FAMILY) {
            auto* found = static_cast<unix_diag_msg*>(NLMSG_DATA(reply));
            // What remains for attributes after the netlink header and the fixed part, 16 bytes
            // each: a 40-byte reply leaves 8, one attribute header of 4 bytes and a 4-byte inode.
            int left = static_cast<int>(reply->nlmsg_len - NLMSG_LENGTH(sizeof *found));
            for (auto* attribute = reinterpret_cast<rtattr*>(found + 1); RTA_OK(attribute, left);
                 attribute = RTA_NEXT(attribute, left)) {
                if (attribute->rta_type == UNIX_DIAG_PEER && RTA_PAYLOAD(attribute) >= sizeof(uint32_t)) {
                    uint32_t inode = 0;
                    // Copied rather than read through a cast pointer, which keeps clear of
                    // alignment and aliasing rules.
                    std::memcpy(&inode, RTA_DATA(attribute), sizeof inode);
                    peer = inode;
                }
            }
        }
    }
    close(diag);
    return peer;
}

// Also false when the process has gone or its descriptor directory may not be read, so a caller
// cannot tell this from not holding the socket.
bool holdsSocket(long pid, unsigned long inode)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/fd", pid);
    DIR* directory = opendir(path);
    if (directory == nullptr)
        return false;
    char wanted[48];
    // The link text the kernel shows for a socket descriptor, such as socket:[12345].
    std::snprintf(wanted, sizeof wanted, "socket:[%lu]", inode);
    bool found = false;
    while (dirent* entry = readdir(directory)) {
        if (entry->d_name[0] == '.')
            continue;
        char link[320];
        char target[64];
        std::snprintf(link, sizeof link, "%s/%s", path, entry->d_name);
        // readlink adds no NUL, hence the byte kept free. A longer target is cut off, which does
        // no harm: the wanted text is at most 29 characters, so a cut path cannot equal it.
        ssize_t length = readlink(link, target, sizeof target - 1);
        if (length <= 0)
            continue;
        target[length] = '\0';
        if (std::strcmp(target, wanted) == 0) {
            found = true;
            break;
        }
    }
    closedir(directory);
    return found;
}

}  // namespace

unsigned long YProcessStatus::getProcessId()
{
    return static_cast<unsigned long>(getpid());
}

bool YProcessStatus::getWorkingSetSize(uint64_t& bytes)
{
    FILE* status = std::fopen("/proc/self/status", "re");
    if (status == nullptr)
        return false;
    char line[256];
    bool found = false;
    while (std::fgets(line, sizeof line, status) != nullptr) {
        unsigned long long kibibytes = 0;
        if (std::strncmp(line, "VmRSS:", 6) == 0 && std::sscanf(line + 6, "%llu", &kibibytes) == 1) {
            // The kernel gives this figure in units of 1024 bytes: 5120 becomes 5242880. When no
            // such line is found, bytes is left untouched.
            bytes = kibibytes * 1024;
            found = true;
            break;
        }
    }
    std::fclose(status);
    return found;
}

std::vector<long> YProcessStatus::getChildProcessIds(long pid)
{
    std::vector<long> ids;
    char path[64];
    // Lists the children started by the main thread of pid, whose thread id equals the process id.
    std::snprintf(path, sizeof path, "/proc/%ld/task/%ld/children", pid, pid);
    FILE* list = std::fopen(path, "re");
    if (list == nullptr)
        return ids;
    long id = 0;
    while (std::fscanf(list, "%ld", &id) == 1)
        ids.push_back(id);
    std::fclose(list);
    return ids;
}

long YProcessStatus::findPeerProcess(int socketHandle, const std::vector<long>& candidates)
{
    unsigned long peer = localPeerInode(socketHandle);
    if (peer == 0)
        return -1;
    // The order of candidates matters when several hold the same socket, as after a fork: the
    // first one wins.
    for (long pid : candidates) {
        if (holdsSocket(pid, peer))
            return pid;
    }
    return -1;
}
