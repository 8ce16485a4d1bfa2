#include "ClusterFile.h"

#include <osgDB/FileNameUtils>
#include <osgDB/Registry>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>
#include <unordered_set>
#include <utility>
#include <vector>

#include <csignal>

#include <dirent.h>
#include <pthread.h>
#include <sys/stat.h>

using yarlo::multiresolution::Cluster;

namespace yarlo_tool {

TreeStats computeTreeStats(Cluster& root)
{
    TreeStats stats;
    if (root.getVertexData()) stats.vertices = root.getVertexData()->size();
    stats.box = root.computeBound();
    std::unordered_set<const Cluster*> seen;
    std::vector<std::pair<const Cluster*, unsigned int> > stack;
    stack.emplace_back(&root, 0u);
    double depthSum = 0.0;
    while (!stack.empty())
    {
        const Cluster* c = stack.back().first;
        const unsigned int depth = stack.back().second;
        stack.pop_back();
        if (!seen.insert(c).second) { ++stats.repeated; continue; }
        ++stats.clusters;
        stats.indices += c->getIndexDataList().size();
        const yarlo::multiresolution::ClusterList& children = c->getClusterList();
        if (children.empty())
        {
            ++stats.leaves;
            depthSum += depth;
            if (depth > stats.maxDepth) stats.maxDepth = depth;
            continue;
        }
        for (const osg::ref_ptr<Cluster>& child : children)
            if (child.valid()) stack.emplace_back(child.get(), depth + 1);
    }
    stats.meanDepth = stats.leaves ? depthSum / static_cast<double>(stats.leaves) : 0.0;
    return stats;
}

bool isClusterFileName(const std::string& path)
{
    const std::string ext = osgDB::getLowerCaseFileExtension(path);
    return ext == "cluster" || ext == "osgcluster";
}

bool loadClusterFile(const std::string& path, osg::ref_ptr<Cluster>& root, std::string& error)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
    {
        error = path + ": cannot open: " + std::strerror(errno);
        return false;
    }
    if (S_ISDIR(st.st_mode))
    {
        error = path + ": is a directory, not a file";
        return false;
    }
    if (!isClusterFileName(path))
    {
        error = path + ": not a cluster tree file (expected the extension .cluster)";
        return false;
    }
    osgDB::ReaderWriter::ReadResult r = osgDB::Registry::instance()->readObject(path, nullptr);
    Cluster* cluster = dynamic_cast<Cluster*>(r.getObject());
    if (!r.success() || !cluster)
    {
        std::string why = r.message();
        if (why.empty())
            why = r.status() == osgDB::ReaderWriter::ReadResult::FILE_NOT_HANDLED ? "no reader for cluster files is registered"
                                                                                  : r.statusMessage();
        error = path + ": " + why;
        return false;
    }
    root = cluster;
    if (!root->getVertexData() || root->getVertexData()->empty())
    {
        error = path + ": the tree holds no vertices";
        return false;
    }
    return true;
}

namespace {

/// Size of the largest file in `path`'s directory whose name starts with
/// `path`'s: the file itself, or the reader/writer's own temporary file
/// beside it, which replaces it only once complete.
long long growingSize(const std::string& path)
{
    const std::string dir = osgDB::getFilePath(path);
    const std::string prefix = osgDB::getSimpleFileName(path);
    long long largest = -1;
    if (DIR* d = ::opendir(dir.empty() ? "." : dir.c_str()))
    {
        while (dirent* e = ::readdir(d))
            if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0)
                largest = std::max(largest, fileSize(dir.empty() ? std::string(e->d_name) : dir + "/" + e->d_name));
        ::closedir(d);
    }
    return largest;
}

} // namespace

bool writeClusterFile(Cluster& root, PendingFile& file, ProgressMode mode, bool compact, std::string& error)
{
    // An interrupt waits for the write to finish or fail: the reader/writer
    // then removes its own temporary file, and ours goes once the signal is
    // let through. Blocked before the watcher starts, so it inherits the mask.
    sigset_t interrupts, previous;
    sigemptyset(&interrupts);
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&interrupts, sig);
    pthread_sigmask(SIG_BLOCK, &interrupts, &previous);

    std::atomic<bool> done(false);
    // The writer reports nothing while it runs; watch the file grow instead.
    std::thread watcher([&]() {
        Progress progress(mode, "writing " + osgDB::getSimpleFileName(file.target()), 0, "bytes");
        for (unsigned int tick = 1; !done.load(); ++tick)
        {
            // Short naps, so a small write is not held up waiting for this thread.
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            if (tick % 10 != 0) continue;
            const long long size = growingSize(file.path());
            if (size > 0) progress.update(static_cast<std::uint64_t>(size));
        }
        progress.finish();
    });
    osg::ref_ptr<osgDB::Options> options = new osgDB::Options(compact ? "compact" : "");
    osgDB::ReaderWriter::WriteResult r = osgDB::Registry::instance()->writeObject(root, file.path(), options.get());
    done.store(true);
    watcher.join();
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);

    if (!r.success())
    {
        std::string why = r.message().empty() ? r.statusMessage() : r.message();
        if (r.status() == osgDB::ReaderWriter::WriteResult::FILE_NOT_HANDLED || why.find("Could not find plugin") == 0)
            why = "no writer for .cluster files is registered with the toolkit";
        error = file.target() + ": cannot write: " + why;
        return false;
    }
    // A full disk shows only as a file cut short: the text must end with the
    // top block's closing brace.
    std::FILE* f = std::fopen(file.path().c_str(), "rb");
    char tail[2] = {0, 0};
    const bool whole = f && std::fseek(f, -2, SEEK_END) == 0 && std::fread(tail, 1, 2, f) == 2 && tail[0] == '}' && tail[1] == '\n';
    if (f) std::fclose(f);
    if (!whole)
    {
        error = file.target() + ": the written file is incomplete (disk full?)";
        return false;
    }
    return true;
}

} // namespace yarlo_tool
