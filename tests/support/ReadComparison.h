// Compares what two reads of the same text gave: the status and message, and
// for a tree its shape, index lists, vertices bit for bit, generic object
// fields, point attributes, every cluster referring to its own top's array,
// and the caches (boxes bit for bit, dirty flags, centroids). Also the plain
// assembly of a tree, the oracle of the readers' fast one. Used by the tests
// and by the fuzz harnesses, so it needs nothing but the library.
#ifndef YARLO_TESTS_READ_COMPARISON_H
#define YARLO_TESTS_READ_COMPARISON_H

#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/PointAttributes>

#include <osg/Notify>
#include <osg/io_utils>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <cstring>
#include <unordered_map>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace yarlo_test {

template<class A>
bool sameArray(const A* a, const A* b)
{
    if (!a || !b) return a == b;
    return a->size() == b->size() && (a->empty() || std::memcmp(&(*a)[0], &(*b)[0], a->size() * sizeof((*a)[0])) == 0);
}

inline bool sameAttributes(const yarlo::multiresolution::PointAttributes* a, const yarlo::multiresolution::PointAttributes* b)
{
    if (!a || !b) return a == b;
    // Bitwise, as the binary encoding keeps them (a NaN GPS time included).
    return a->getOrigin() == b->getOrigin() && sameArray(a->getColours(), b->getColours()) &&
           sameArray(a->getIntensities(), b->getIntensities()) && sameArray(a->getClassifications(), b->getClassifications()) &&
           a->getLasScale() == b->getLasScale() && a->getLasOffset() == b->getLasOffset() &&
           a->getCoordinateSystem() == b->getCoordinateSystem() && sameArray(a->getGpsTimes(), b->getGpsTimes()) &&
           sameArray(a->getPointSourceIds(), b->getPointSourceIds()) && sameArray(a->getReturns(), b->getReturns()) &&
           sameArray(a->getScanAngles(), b->getScanAngles()) && sameArray(a->getUserBytes(), b->getUserBytes()) &&
           sameArray(a->getScanFlags(), b->getScanFlags()) && sameArray(a->getNearInfrared(), b->getNearInfrared());
}

/// How two clusters' caches differ: the box flag, the box bit for bit where
/// it is computed, the centroid flag and value; an empty string when alike.
/// Reads them without computing anything.
inline std::string cacheDifference(const yarlo::multiresolution::Cluster& a, const yarlo::multiresolution::Cluster& b)
{
    using yarlo::multiresolution::Cluster;
    if (a.isBoundDirty() != b.isBoundDirty()) return "box flags differ";
    if (!a.isBoundDirty())
    {
        // A clean box is returned as it is.
        const osg::BoundingBox& x = const_cast<Cluster&>(a).computeBound();
        const osg::BoundingBox& y = const_cast<Cluster&>(b).computeBound();
        if (std::memcmp(&x, &y, sizeof(osg::BoundingBox)) != 0)
        {
            std::ostringstream text;
            text.precision(10);
            text << "boxes differ: " << x._min << " to " << x._max << " against " << y._min << " to " << y._max;
            return text.str();
        }
    }
    if (a.isCentroidDirty() != b.isCentroidDirty()) return "centroid flags differ";
    // Without a distance method nothing is searched: the value as it is.
    if (const_cast<Cluster&>(a).computeCentroid(0) != const_cast<Cluster&>(b).computeCentroid(0)) return "centroids differ";
    return std::string();
}

/// The first difference between two trees, or an empty string. Walks with a
/// stack: trees may be deep.
inline std::string treeDifference(const yarlo::multiresolution::Cluster& a, const yarlo::multiresolution::Cluster& b)
{
    using yarlo::multiresolution::Cluster;
    using yarlo::multiresolution::ClusterList;
    const osg::Vec3Array* av = a.getVertexData();
    const osg::Vec3Array* bv = b.getVertexData();
    if ((av == 0) != (bv == 0)) return "one top has a vertex array, the other none";
    if (av)
    {
        if (av->size() != bv->size()) return "vertex counts differ";
        if (!av->empty() && std::memcmp(&(*av)[0], &(*bv)[0], av->size() * sizeof(osg::Vec3f)) != 0)
        {
            for (size_t i = 0; i < av->size(); ++i)
            {
                if (std::memcmp(&(*av)[i], &(*bv)[i], sizeof(osg::Vec3f)) != 0)
                {
                    std::ostringstream text;
                    text.precision(10);
                    text << "vertex " << i << " differs: " << (*av)[i] << " against " << (*bv)[i];
                    return text.str();
                }
            }
        }
    }
    std::vector<std::pair<const Cluster*, const Cluster*> > pending(1, std::make_pair(&a, &b));
    size_t visited = 0;
    while (!pending.empty())
    {
        const Cluster* x = pending.back().first;
        const Cluster* y = pending.back().second;
        pending.pop_back();
        // Said only when something differs: trees have millions of clusters.
        const size_t number = visited++;
        const auto where = [number]() {
            std::ostringstream text;
            text << "cluster " << number << " (pre-order): ";
            return text.str();
        };
        if (x->getIndexDataList() != y->getIndexDataList()) return where() + "index lists differ";
        if (x->getVertexData() != av || y->getVertexData() != bv) return where() + "does not refer to its top's array";
        if (x->getName() != y->getName()) return where() + "names differ";
        if (x->getDataVariance() != y->getDataVariance()) return where() + "data variances differ";
        if (x->getNumCluster() != y->getNumCluster()) return where() + "cluster counts differ";
        if (!sameAttributes(x->getPointAttributes(), y->getPointAttributes())) return where() + "point attributes differ";
        if (x->getClusterList().size() != y->getClusterList().size()) return where() + "child counts differ";
        const std::string state = cacheDifference(*x, *y);
        if (!state.empty()) return where() + state;
        ClusterList::const_reverse_iterator xi = x->getClusterList().rbegin();
        ClusterList::const_reverse_iterator yi = y->getClusterList().rbegin();
        for (; xi != x->getClusterList().rend(); ++xi, ++yi)
        {
            if (((*xi)->getParent() == x) != ((*yi)->getParent() == y)) return where() + "parent links differ";
            pending.push_back(std::make_pair(xi->get(), yi->get()));
        }
    }
    return std::string();
}

/// The first difference between two read results, or an empty string.
inline std::string resultDifference(osgDB::ReaderWriter::ReadResult& a, osgDB::ReaderWriter::ReadResult& b)
{
    std::ostringstream text;
    if (a.status() != b.status()) text << "statuses differ: " << a.status() << " against " << b.status();
    else if (a.message() != b.message()) text << "messages differ: \"" << a.message() << "\" against \"" << b.message() << "\"";
    if (!text.str().empty()) return text.str();
    const yarlo::multiresolution::Cluster* x = dynamic_cast<const yarlo::multiresolution::Cluster*>(a.getObject());
    const yarlo::multiresolution::Cluster* y = dynamic_cast<const yarlo::multiresolution::Cluster*>(b.getObject());
    if ((x == 0) != (y == 0)) return "one read gave a cluster, the other none";
    return x ? treeDifference(*x, *y) : std::string();
}

/// The tree under `source` made again the plain way, as a reader through
/// Cluster's own calls would: every cluster new, with the top's array and
/// its indices one addIndexData() at a time, linked to its parent by
/// addCluster() once complete (in pre-order, so a shared cluster is linked
/// where it is met again), then the top's computeBound(). Names, data
/// variances and the top's point attributes are kept; the caches are the
/// calls' own.
inline osg::ref_ptr<yarlo::multiresolution::Cluster> plainAssembly(const yarlo::multiresolution::Cluster& source)
{
    using yarlo::multiresolution::Cluster;
    using yarlo::multiresolution::ClusterList;
    osg::Vec3Array* vertices = const_cast<osg::Vec3Array*>(source.getVertexData());
    std::unordered_map<const Cluster*, Cluster*> made;
    struct Frame
    {
        const Cluster* from;
        osg::ref_ptr<Cluster> copy;
        ClusterList::const_iterator next;
    };
    auto start = [&](const Cluster& c) {
        osg::ref_ptr<Cluster> copy = new Cluster;
        copy->setVertexData(vertices);
        copy->setName(c.getName());
        copy->setDataVariance(c.getDataVariance());
        for (unsigned int index : c.getIndexDataList()) copy->addIndexData(index);
        made[&c] = copy.get();
        return Frame{&c, copy, c.getClusterList().begin()};
    };
    std::vector<Frame> stack(1, start(source));
    stack.back().copy->setPointAttributes(const_cast<yarlo::multiresolution::PointAttributes*>(source.getPointAttributes()));
    osg::ref_ptr<Cluster> root = stack.back().copy;
    while (!stack.empty())
    {
        Frame& frame = stack.back();
        if (frame.next != frame.from->getClusterList().end())
        {
            const Cluster& child = **frame.next++;
            std::unordered_map<const Cluster*, Cluster*>::const_iterator again = made.find(&child);
            if (again != made.end()) frame.copy->addCluster(again->second);
            else stack.push_back(start(child));
            continue;
        }
        osg::ref_ptr<Cluster> done = frame.copy;
        stack.pop_back();
        if (!stack.empty()) stack.back().copy->addCluster(done.get());
    }
    root->computeBound();
    return root;
}

/// Keeps, while it lives, the lines Cluster::computeBound() prints (at
/// osg::INFO, which it turns on), in order; every other line is dropped.
class BoxLines
{
    public:
        BoxLines():
            _level(osg::getNotifyLevel()),
            _previous(osg::getNotifyHandler()),
            _handler(new Handler)
        {
            osg::setNotifyLevel(osg::INFO);
            osg::setNotifyHandler(_handler.get());
        }
        ~BoxLines()
        {
            osg::setNotifyHandler(_previous.get());
            osg::setNotifyLevel(_level);
        }

        /// The lines kept so far, and none from now on.
        std::vector<std::string> take()
        {
            std::vector<std::string> lines;
            lines.swap(_handler->lines);
            return lines;
        }
        /// Whether some line (of any kind) contained `text`.
        bool saw(const std::string& text) const { return _handler->all.find(text) != std::string::npos; }

    private:
        struct Handler : public osg::NotifyHandler
        {
            std::vector<std::string> lines;
            std::string all;
            void notify(osg::NotifySeverity severity, const char* message) override
            {
                std::string text(message);
                all += text;
                while (!text.empty() && text.back() == '\n') text.pop_back();
                if (severity == osg::INFO &&
                    (text == "Warning: bounding box is not valid scaling it..." || text == "Warning: no vertices assigned"))
                    lines.push_back(text);
            }
        };
        osg::NotifySeverity _level;
        osg::ref_ptr<osg::NotifyHandler> _previous;
        osg::ref_ptr<Handler> _handler;
};

/// Reads `text` through the stream operation with the given option string.
inline osgDB::ReaderWriter::ReadResult readTextWith(osgDB::ReaderWriter& rw, const std::string& text, const char* option)
{
    osg::ref_ptr<osgDB::ReaderWriter::Options> options = new osgDB::ReaderWriter::Options(option);
    std::istringstream in(text);
    return rw.readObject(in, options.get());
}

/// Reads `text` with the direct reader (falling back where it must) and with
/// the toolkit's reader alone; returns the first difference, or an empty
/// string. `direct` tells whether the direct reader took the text itself.
/// With `boxLines`, a tree the direct reader took must also have made the
/// same box lines as the toolkit's reader made of it.
/// Text nested deeper than the toolkit's reader allows is not compared, nor
/// (where they differ) text with bytes above 127, which the toolkit's reader
/// does not read the same way twice.
inline std::string readDifference(osgDB::ReaderWriter& rw, const std::string& text, bool* direct = 0, bool boxLines = false)
{
    std::vector<std::string> fastLines, toolkitLines;
    bool fellBack = false;
    osgDB::ReaderWriter::ReadResult fast, toolkit;
    {
        std::unique_ptr<BoxLines> lines(boxLines ? new BoxLines : 0);
        // The toolkit's reader registers what a text names on first sight
        // (wrappers, the libraries it looks for, more of it with INFO on),
        // and a garbled text can read differently after that: it reads the
        // text once first, so both compared reads meet it in the same state.
        if (lines)
        {
            readTextWith(rw, text, "toolkitReader");
            lines->take();
        }
        fast = readTextWith(rw, text, "");
        if (lines)
        {
            fastLines = lines->take();
            fellBack = lines->saw("Reading cluster text with the toolkit's reader");
        }
        toolkit = readTextWith(rw, text, "toolkitReader");
        if (lines) toolkitLines = lines->take();
    }
    if (direct)
    {
        const osgDB::ReaderWriter::ReadResult only = readTextWith(rw, text, "directReader");
        *direct = only.message().compare(0, 30, "Not read by the direct reader:") != 0;
    }
    // The one intended difference: the direct reader has no depth limit.
    if (toolkit.message().compare(0, 26, "Objects nested deeper than") == 0) return std::string();
    const std::string difference = resultDifference(fast, toolkit);
    if (!difference.empty())
    {
        // The toolkit's reader looks each byte up in its delimiter tables by a
        // signed char: a byte above 127 reads memory in front of the table, so
        // what it makes of such a text changes from one read to the next.
        for (char c : text)
            if (static_cast<unsigned char>(c) > 127) return std::string();
        return difference;
    }
    // The direct reader boxes each cluster as its block closes, so a text it
    // refuses late, or leaves to the toolkit's reader, has lines of its own.
    if (boxLines && !fellBack && fast.success() && fastLines != toolkitLines)
    {
        std::ostringstream message;
        message << "box lines differ: " << fastLines.size() << " against " << toolkitLines.size();
        return message.str();
    }
    return std::string();
}

} // namespace yarlo_test

#endif
