#include <yarlo/multiresolution/Cluster>
#include <yarlo/multiresolution/PointAttributes>
#include <yarlo/multiresolution/ClusterCloud>
#include <yarlo/multiresolution/Export>
#include <yarlo/multiresolution/TreeStatistics>
#include <yarlo/multiresolution/FlatClusterTree>

#include "ClusterBinary.h"
#include "CloudMaker.h"
#include "FlatTree.h"
#include "FlatTreeText.h"
#include "FreedMemory.h"
#include "ClusterInput.h"
#include "ClusterOutput.h"
#include "ClusterTextReader.h"
#include "PrivateStack.h"
#include "TextSource.h"
#include "TreeChecks.h"
#include "TreeStatisticsCount.h"

#include <osg/Notify>
#include <osgDB/FileNameUtils>
#include <osgDB/FileUtils>
#include <osgDB/Input>
#include <osgDB/ReaderWriter>
#include <osgDB/Registry>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <locale>
#include <sstream>
#include <unordered_set>
#include <vector>

using namespace yarlo::multiresolution;

namespace
{
    /// Option that writes the binary encoding to a stream or to a file of any
    /// name; a file named ".clusterb" gets it anyway.
    const char* const BINARY_OPTION = "binary";

    /// Writes `object` in the chosen encoding into `buffer` and finishes it.
    /// Returns an empty string or the reason of a failure.
    std::string writeEncoded(const osg::Object& object, BlockBuffer& buffer, const osgDB::Options* options, bool binary)
    {
        if (const FlatClusterTree* flat = dynamic_cast<const FlatClusterTree*>(&object))
        {
            if (binary)
                return writeBinaryEncoding(buffer, [flat](std::streambuf& out) { return binary::write(flat->flat(), out); });
            // Held elsewhere too, the tree is written as a top cluster held twice is.
            return detail::writeFlatClusterText(flat->flat(), flat->referenceCount() > 1, buffer, options);
        }
        if (!binary) return writeClusterText(object, buffer, options);
        const Cluster* cluster = dynamic_cast<const Cluster*>(&object);
        if (!cluster) return "Only cluster trees have a binary encoding";
        return writeBinaryEncoding(buffer, [cluster](std::streambuf& out) { return binary::write(*cluster, out); });
    }

    /// Reading options: the toolkit's reader alone, or the direct reader alone
    /// (what it does not recognise is then an error instead of a slower read).
    const char* const TOOLKIT_OPTION = "toolkitReader";
    /// readNode's cloud settings, as "name=value" words of the options.
    const char* const PIXEL_SIZE_OPTION = "pixelSize";
    const char* const MAX_DEPTH_OPTION = "maxDepth";
    const char* const BUCKET_SIZE_OPTION = "bucketSize";
    const char* const POINT_BUDGET_OPTION = "pointBudget";
    /// Reading option: readObject gives a FlatClusterTree in place of the Cluster tree.
    const char* const FLAT_OPTION = "flatTree";
    const char* const DIRECT_OPTION = "directReader";

    /// Size of the rest of a seekable stream, 0 when it cannot be told.
    size_t remainingBytes(std::istream& in)
    {
        std::streambuf* sb = in.rdbuf();
        if (!sb) return 0;
        const std::streampos here = sb->pubseekoff(0, std::ios::cur, std::ios::in);
        if (here == std::streampos(-1)) return 0;
        const std::streampos end = sb->pubseekoff(0, std::ios::end, std::ios::in);
        sb->pubseekpos(here, std::ios::in);
        if (end == std::streampos(-1) || end < here) return 0;
        return size_t(end - here);
    }

    /// Finishes a tree that was read, once: every cluster gets the top's array
    /// (none, when the top has none), then the bounds are computed. With
    /// `checkIndices`, every index must name a vertex of that array, or drawing
    /// the tree would read outside it; a tree without an array is taken as it
    /// is: the writer saves a top without vertices, and any subtree, that way,
    /// and nothing reads a vertex where there is no array. `shared`: the tree
    /// may hold a cluster more than once ("Use"), so each is visited once.
    /// `handedDown`: every cluster has the array already and the walk is only
    /// needed to check. Returns an empty string or the reason for refusing the tree.
    std::string finishTree(Cluster& root, bool shared, bool checkIndices, bool handedDown)
    {
        if (handedDown && !checkIndices)
        {
            root.computeBound();
            return std::string();
        }
        osg::Vec3Array* vertices = root.getVertexData();
        const size_t count = vertices ? vertices->size() : 0;
        std::unordered_set<const Cluster*> seen;
        std::vector<Cluster*> pending(1, &root);
        while (!pending.empty())
        {
            Cluster* c = pending.back();
            pending.pop_back();
            if (shared && !seen.insert(c).second) continue;
            if (c->getVertexData() != vertices) c->setVertexData(vertices);
            const IndexDataList& indices = c->getIndexDataList();
            for (IndexDataList::const_iterator itr = indices.begin(); checkIndices && itr != indices.end(); ++itr)
            {
                if (*itr >= count) return detail::indexOutOfRangeText(*itr, count);
            }
            const ClusterList& children = c->getClusterList();
            for (ClusterList::const_iterator itr = children.begin(); itr != children.end(); ++itr)
            {
                pending.push_back(itr->get());
            }
        }
        root.computeBound();
        return std::string();
    }
}

// ---------------------------------------------------------------------------
// ReaderWriterCluster

/// Loads and saves cluster hierarchies by file name, by stream, and from text
/// given in place of a file name (extension "scluster").
class ReaderWriterCluster : public osgDB::ReaderWriter
{
    public:
        ReaderWriterCluster()
        {
            supportsExtension("osgCluster", "OpenSceneGraph cluster extension to .osg ascii format");
            supportsExtension("cluster", "OpenSceneGraph cluster ascii format");
            supportsExtension("scluster", "OpenSceneGraph cluster ascii format in a string");
            supportsExtension("clusterb", "OpenSceneGraph cluster binary format");
            supportsOption(COMPACT_OPTION, "Write without indentation (for very deep trees)");
            supportsOption(BINARY_OPTION, "Write the binary encoding (as for .clusterb files)");
            supportsOption(TOOLKIT_OPTION, "Read with the toolkit's field reader only (slower; for comparison)");
            supportsOption("pixelSize=F", "readNode: the pixel size at which a cluster opens (default 4; 0 shows every point)");
            supportsOption("maxDepth=N", "readNode: cluster levels with level-of-detail records of their own (default 64)");
            supportsOption("bucketSize=N", "readNode: subtrees of at most N points are drawn whole once open (default 16)");
            supportsOption("pointBudget=N", "readNode: at most N points a frame, largest on screen first (default 0: no cap)");
            supportsOption(FLAT_OPTION, "Read into a FlatClusterTree, with no cluster made (readObject)");
            supportsOption(DIRECT_OPTION, "Read with the direct reader only: text it does not recognise is an error");
            osgDB::Registry::instance()->addFileExtensionAlias("cluster", "osgCluster");
        }

        const char* className() const override { return "Cluster Reader/Writer"; }

        ReadResult readObject(const std::string& file, const Options* options) const override
        {
            if (hasOption(options, FLAT_OPTION)) return readTreeFile(file, options, true);
            return withStatistics(options, [&](TreeStatistics* statistics) { return readFile(file, options, statistics); });
        }

        WriteResult writeObject(const osg::Object& object, const std::string& file, const Options* options) const override
        {
            const std::string ext = osgDB::getLowerCaseFileExtension(file);
            if (!acceptsExtension(ext)) return WriteResult(WriteResult::FILE_NOT_HANDLED);
            return writeFile(object, file, options, ext == "clusterb" || hasOption(options, BINARY_OPTION));
        }

        /// The tree as a ready level-of-detail scene, made from the file's
        /// flat form: no cluster is made but where the text needs the
        /// toolkit's reader.
        ReadResult readNode(const std::string& file, const Options* options) const override
        {
            ClusterCloudSettings settings;
            std::string bad;
            if (!sceneSettings(options, settings, bad)) return ReadResult(bad);
            size_t bytes = 0;
            ReadResult scene = sceneOf(readTreeFile(file, options, false, &bytes), settings);
            // The read's temporaries are gone with the flat tree.
            if (bytes >= detail::LARGE_FREE_BYTES) detail::giveBackFreedMemory();
            return scene;
        }

        ReadResult readNode(std::istream& in, const Options* options) const override
        {
            const size_t bytes = remainingBytes(in);
            ClusterCloudSettings settings;
            std::string bad;
            if (!sceneSettings(options, settings, bad)) return ReadResult(bad);
            ReadResult scene = sceneOf(readTree(in, options, bytes), settings);
            if (bytes >= detail::LARGE_FREE_BYTES) detail::giveBackFreedMemory();
            return scene;
        }

        ReadResult readObject(std::istream& in, const Options* options) const override
        {
            if (hasOption(options, FLAT_OPTION)) return flatOf(readTree(in, options, remainingBytes(in)));
            return readStreamCounted(in, options, remainingBytes(in));
        }

        WriteResult writeObject(const osg::Object& object, std::ostream& out, const Options* options) const override
        {
            if (out.fail() || out.bad()) return WriteResult("Unable to write to output stream");
            out.imbue(std::locale::classic());
            BlockBuffer buffer(out.rdbuf());
            const std::string failure = writeEncoded(object, buffer, options, hasOption(options, BINARY_OPTION));
            if (!failure.empty())
            {
                // What reached the caller's buffer stays there; tell the stream too.
                try
                {
                    if (buffer.error()) out.setstate(std::ios::badbit);
                }
                catch (const std::ios_base::failure&)
                {
                    // The caller asked for exceptions; the result says it all.
                }
                return WriteResult(failure);
            }
            return WriteResult(WriteResult::FILE_SAVED);
        }

    protected:
        ~ReaderWriterCluster() override {}

        /// Runs `read`, which counts the tree it reads into the statistics it
        /// is given where its pass can, and hands the caller's statistics
        /// (options' plugin data) what the read counted: a tree the pass did
        /// not count (the toolkit's reader made it) is walked once.
        template<class F>
        static ReadResult withStatistics(const Options* options, F read)
        {
            // setPluginData() takes the caller's object as writable; only the map is const here.
            TreeStatistics* wanted = wantedStatistics(options);
            TreeStatistics counted;
            ReadResult result = read(wanted ? &counted : 0);
            if (!wanted) return result;
            const Cluster* cluster = result.success() ? dynamic_cast<const Cluster*>(result.getObject()) : 0;
            if (!cluster)
            {
                wanted->valid = false;
                return result;
            }
            *wanted = counted.valid ? counted : computeTreeStatistics(*cluster);
            return result;
        }

        ReadResult readFile(const std::string& file, const Options* options, TreeStatistics* statistics) const
        {
            const std::string ext = osgDB::getLowerCaseFileExtension(file);
            if (osgDB::equalCaseInsensitive(ext, "scluster"))
            {
                std::istringstream text(file);
                if (text.fail() || text.bad()) return ReadResult(ReadResult::ERROR_IN_READING_FILE);
                return readStream(text, options, file.size(), statistics);
            }
            if (!acceptsExtension(ext)) return ReadResult(ReadResult::FILE_NOT_HANDLED);

            const std::string path = osgDB::findDataFile(file, options, osgDB::CASE_SENSITIVE);
            if (path.empty()) return ReadResult(ReadResult::FILE_NOT_FOUND);

            std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
            if (in.fail() || in.bad()) return ReadResult(ReadResult::ERROR_IN_READING_FILE);
            // A ".clusterb" file is binary or refused; the others may hold either.
            if (ext == "clusterb") return readBinary(in, remainingBytes(in), statistics);
            return readStream(in, withDatabasePath(options, path).get(), remainingBytes(in), statistics);
        }

        /// The caller's options with the file's folder first among the data paths.
        static osg::ref_ptr<Options> withDatabasePath(const Options* options, const std::string& path)
        {
            osg::ref_ptr<Options> local = options
                ? static_cast<Options*>(options->clone(osg::CopyOp::SHALLOW_COPY))
                : new Options;
            local->getDatabasePathList().push_front(osgDB::getFilePath(path));
            return local;
        }

        /// The cloud settings readNode takes from the options' words
        /// (PIXEL_SIZE_OPTION and the others, "name=value"); false, with the
        /// reason, for a value out of range.
        static bool sceneSettings(const Options* options, ClusterCloudSettings& settings, std::string& error)
        {
            if (!options) return true;
            std::istringstream words(options->getOptionString());
            std::string word;
            while (words >> word)
            {
                const std::string::size_type equals = word.find('=');
                if (equals == std::string::npos) continue;
                const std::string name = word.substr(0, equals), value = word.substr(equals + 1);
                char* end = 0;
                errno = 0;
                if (name == PIXEL_SIZE_OPTION)
                {
                    const double v = std::strtod(value.c_str(), &end);
                    if (value.empty() || *end || errno || !(v >= 0.0) || v > 1e6)
                    {
                        error = "Bad reader option " + word + ": the pixel size is a number from 0 to 1000000";
                        return false;
                    }
                    settings.pixelSize = float(v);
                    continue;
                }
                unsigned int* target = name == MAX_DEPTH_OPTION ? &settings.maxDepth
                                     : name == BUCKET_SIZE_OPTION ? &settings.bucketSize
                                     : name == POINT_BUDGET_OPTION ? &settings.pointBudget : 0;
                if (!target) continue;
                const unsigned long long v = std::strtoull(value.c_str(), &end, 10);
                if (value.empty() || value[0] == '-' || value[0] == '+' || *end || errno || v > 0xffffffffull)
                {
                    error = "Bad reader option " + word + ": " + name + " is a whole number from 0 to 4294967295";
                    return false;
                }
                *target = static_cast<unsigned int>(v);
            }
            return true;
        }

        static TreeStatistics* wantedStatistics(const Options* options)
        {
            // setPluginData() takes the caller's object as writable; only the map is const here.
            return options
                ? static_cast<TreeStatistics*>(const_cast<void*>(options->getPluginData(TREE_STATISTICS_PLUGIN_DATA)))
                : 0;
        }

        /// A text tree read by the direct reader into a FlatClusterTree, with
        /// no cluster made. Text it leaves, text cut short and indices beyond
        /// the vertices are read again as a Cluster tree (the result's object
        /// then), which says what it makes of them.
        static ReadResult readFlatText(std::istream& in, const Options* options, size_t inputBytes)
        {
            if (hasOption(options, TOOLKIT_OPTION)) return readStreamCounted(in, options, inputBytes);
            const bool objectFields = loadObjectWrapper();
            in.imbue(std::locale::classic());
            if (in.fail() || in.bad()) return ReadResult("No cluster loaded");
            TextSource source(in.rdbuf());
            // A stream that cannot seek is read once, as a cluster tree.
            if (!source.rewind())
                return withStatistics(options, [&](TreeStatistics* statistics) {
                    return readSource(source, options, inputBytes, statistics, objectFields);
                });
            TreeStatistics* wanted = wantedStatistics(options);
            try
            {
                osg::ref_ptr<FlatClusterTree> tree = new FlatClusterTree;
                detail::FlatTree& flat = tree->flat();
                ClusterTextReader reader(source, inputBytes, objectFields, false);
                reader.readInto(flat);
                if (reader.read())
                {
                    const long long count = flat.vertices.valid() ? (long long)flat.vertices->size() : 0;
                    if (!reader.truncated() && reader.maxIndex() < count)
                    {
                        source.settle(reader.consumed());
                        if (wanted && !flat.countStatistics(*wanted)) wanted->valid = false;
                        return ReadResult(tree.get(), ReadResult::FILE_LOADED);
                    }
                }
                else if (reader.refused())
                {
                    if (wanted) wanted->valid = false;
                    return ReadResult(reader.reason());
                }
            }
            catch (const std::exception& e)
            {
                if (wanted) wanted->valid = false;
                return ReadResult(readFailureText(e));
            }
            if (!source.rewind())
            {
                if (wanted) wanted->valid = false;
                return ReadResult("Cannot read the input a second time");
            }
            return withStatistics(options, [&](TreeStatistics* statistics) {
                return readSource(source, options, inputBytes, statistics, objectFields);
            });
        }

        static ReadResult readStreamCounted(std::istream& in, const Options* options, size_t inputBytes)
        {
            return withStatistics(options, [&](TreeStatistics* statistics) {
                return readStream(in, options, inputBytes, statistics);
            });
        }

        /// A binary tree decoded into a FlatClusterTree. The caller's
        /// statistics, when asked for, are counted on the flat form.
        static ReadResult readFlatBinary(std::istream& in, const Options* options)
        {
            TreeStatistics* wanted = wantedStatistics(options);
            if (wanted) wanted->valid = false;
            std::string error;
            osg::ref_ptr<FlatClusterTree> tree = new FlatClusterTree;
            if (!binary::readFlat(in, remainingBytes(in), error, tree->flat())) return ReadResult(error);
            if (wanted) *wanted = tree->computeTreeStatistics();
            return ReadResult(tree.get(), ReadResult::FILE_LOADED);
        }

        /// A tree of either encoding, as a FlatClusterTree where the readers
        /// can, otherwise as a Cluster tree.
        static ReadResult readTree(std::istream& in, const Options* options, size_t inputBytes)
        {
            return binary::startsBinary(in) ? readFlatBinary(in, options) : readFlatText(in, options, inputBytes);
        }

        /// readTree() of a file; `flat`: a Cluster tree is handed over flat.
        ReadResult readTreeFile(const std::string& file, const Options* options, bool flat, size_t* bytes = 0) const
        {
            const std::string ext = osgDB::getLowerCaseFileExtension(file);
            if (osgDB::equalCaseInsensitive(ext, "scluster"))
            {
                std::istringstream text(file);
                ReadResult tree = readTree(text, options, file.size());
                return flat ? flatOf(tree) : tree;
            }
            if (!acceptsExtension(ext)) return ReadResult(ReadResult::FILE_NOT_HANDLED);
            const std::string path = osgDB::findDataFile(file, options, osgDB::CASE_SENSITIVE);
            if (path.empty()) return ReadResult(ReadResult::FILE_NOT_FOUND);
            std::ifstream in(path.c_str(), std::ios::in | std::ios::binary);
            if (in.fail() || in.bad()) return ReadResult(ReadResult::ERROR_IN_READING_FILE);
            const size_t size = remainingBytes(in);
            if (bytes) *bytes = size;
            // A ".clusterb" file is binary or refused; the others may hold either.
            if (ext == "clusterb") return readFlatBinary(in, options);
            ReadResult tree = readTree(in, withDatabasePath(options, path).get(), size);
            return flat ? flatOf(tree) : tree;
        }

        /// A Cluster tree read handed over as a FlatClusterTree.
        static ReadResult flatOf(ReadResult result)
        {
            const Cluster* cluster = result.success() ? dynamic_cast<const Cluster*>(result.getObject()) : 0;
            if (!cluster) return result;
            std::string error;
            osg::ref_ptr<FlatClusterTree> tree = FlatClusterTree::fromClusters(*cluster, error);
            if (!tree) return ReadResult(error);
            ReadResult flat(tree.get(), ReadResult::FILE_LOADED);
            flat.message() = result.message();
            return flat;
        }

        /// The scene of a tree read: a FlatClusterTree's, or a Cluster tree's.
        static ReadResult sceneOf(ReadResult tree, const ClusterCloudSettings& settings)
        {
            if (!tree.success()) return tree;
            osg::ref_ptr<osg::Node> scene;
            if (const FlatClusterTree* flat = dynamic_cast<const FlatClusterTree*>(tree.getObject()))
            {
                scene = flat->createScene(settings);
            }
            else if (Cluster* cluster = dynamic_cast<Cluster*>(tree.getObject()))
            {
                // The cloud keeps no reference to the tree, which goes with the result.
                osg::ref_ptr<ClusterCloud> cloud = createClusterCloud(cluster, 0, settings);
                if (cloud.valid()) scene = detail::finishScene(*cloud, cluster->getPointAttributes());
            }
            if (!scene) return ReadResult("The tree holds no vertices to draw");
            ReadResult result(scene.get(), ReadResult::FILE_LOADED);
            // A tree cut short still says so.
            result.message() = tree.message();
            return result;
        }

        static ReadResult readBinary(std::istream& in, size_t inputBytes, TreeStatistics* statistics)
        {
            std::string error;
            osg::ref_ptr<Cluster> cluster = binary::read(in, inputBytes, error, statistics);
            if (!cluster) return ReadResult(error);
            return ReadResult(cluster.get(), ReadResult::FILE_LOADED);
        }

        /// `statistics`, when given, gets the counts of the direct reader's
        /// pass (`valid` set) when it took the text.
        static ReadResult readStream(std::istream& in, const Options* options, size_t inputBytes, TreeStatistics* statistics)
        {
            if (binary::startsBinary(in)) return readBinary(in, inputBytes, statistics);
            const bool objectFields = loadObjectWrapper();
            in.imbue(std::locale::classic());
            // A stream that failed before gives the toolkit's reader nothing to read.
            if (in.fail() || in.bad()) return ReadResult("No cluster loaded");
            TextSource source(in.rdbuf());
            return readSource(source, options, inputBytes, statistics, objectFields);
        }

        /// readStream() over a source of text.
        static ReadResult readSource(TextSource& source, const Options* options, size_t inputBytes,
                                     TreeStatistics* statistics, bool objectFields)
        {
            if (!hasOption(options, TOOLKIT_OPTION))
            {
                std::string reason;
                try
                {
                    ClusterTextReader reader(source, inputBytes, objectFields, statistics != 0);
                    if (reader.read())
                    {
                        source.settle(reader.consumed());
                        if (statistics)
                        {
                            *statistics = reader.statistics();
                            statistics->valid = true;
                        }
                        return loaded(*reader.root(), false, reader.maxIndex(), reader.truncated(), true, source);
                    }
                    if (reader.refused()) return ReadResult(reader.reason());
                    reason = reader.reason();
                }
                catch (const std::exception& e)
                {
                    return ReadResult(readFailureText(e));
                }
                if (hasOption(options, DIRECT_OPTION)) return ReadResult("Not read by the direct reader: " + reason);
                OSG_INFO << "Reading cluster text with the toolkit's reader: " << reason << std::endl;
                if (!source.restart()) return ReadResult("Cannot read the input a second time");
            }
            source.keepNoCopy();

            TextSourceBuffer buffer(source);
            std::istream text(&buffer);
            text.imbue(std::locale::classic());
            ClusterInput fr(MAX_DEPTH, inputBytes);
            fr.attach(&text);
            fr.setLines(&buffer);
            fr.setOptions(options);

            osg::ref_ptr<osg::Object> object;
            auto work = [&](unsigned int maxDepth)
            {
                fr.setMaxDepth(maxDepth);
                try
                {
                    object = fr.readObject();
                }
                catch (const std::exception& e)
                {
                    fr.fail(readFailureText(e));
                }
            };
            runDeep(work);
            // Input used up with a block still open: the toolkit's reader ended it there.
            const bool truncated = fr.eof() && fr.getFieldReader().getNoNestedBrackets() > 0;
            source.settle(buffer.consumed());
            if (fr.failed()) return ReadResult(fr.error());

            Cluster* cluster = dynamic_cast<Cluster*>(object.get());
            if (!cluster) return ReadResult("No cluster loaded");
            return loaded(*cluster, fr.sharesObjects(), fr.maxIndex(), truncated, false, source);
        }

        /// The result of a read that gave a tree, finished. The indices are
        /// checked only when some index read was beyond the vertices. A
        /// truncated input still loads, as the toolkit's reader has always
        /// taken it, but says so: one warning, and the same text as the
        /// result's message.
        static ReadResult loaded(Cluster& cluster, bool shared, long long maxIndex, bool truncated, bool handedDown,
                                 const TextSource& source)
        {
            const osg::Vec3Array* vertices = cluster.getVertexData();
            const long long count = vertices ? (long long)vertices->size() : 0;
            const std::string problem = finishTree(cluster, shared, vertices && maxIndex >= count, handedDown);
            if (!problem.empty()) return ReadResult(problem);
            ReadResult result(&cluster, ReadResult::FILE_LOADED);
            if (truncated)
            {
                result.message() = "Cluster text ends inside a block at " + source.endPosition() + " (truncated?)";
                OSG_WARN << result.message() << std::endl;
            }
            return result;
        }

        static WriteResult writeFile(const osg::Object& object, const std::string& file, const Options* options, bool binary)
        {
            const std::string failure = writeFileThroughBuffer(file, [&](BlockBuffer& buffer)
            {
                return writeEncoded(object, buffer, options, binary);
            });
            if (!failure.empty()) return WriteResult(failure);
            return WriteResult(WriteResult::FILE_SAVED);
        }
};

extern "C" YARLO_MR_EXPORT void osgdb_cluster(void) {}
static osgDB::RegisterReaderWriterProxy<ReaderWriterCluster> g_proxy_ReaderWriterCluster;
