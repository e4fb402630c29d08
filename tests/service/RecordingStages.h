/*
 * Turns each filter or writer request made through the format table into one text line, and gives
 * back an object that carries only what later steps ask for: pixel type, size, dynamic range and
 * colour profile. Requests reach the recorder named by current, which formats the line and passes
 * it to add() or makeWriter(). These store the line, apply the failures a test has set up, and
 * only then change the head stage or hand out a writer. A recorder must be alive while stages are
 * being asked for, and the failure settings must be in place before the call they are meant for.
 */
#pragma once
// Stand-ins for every filter and writer, through the format table, for
// tests: they record every stage asked for, in order, and push a stand-in
// stage whose pixels are those the real stage would deliver, so that the
// later steps of pipeline building see what they would see with the real
// filters. Push helpers keep their no-change paths.
#include <atomic>
#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "FakeImageStage.h"
#include "pipeline/ImageStageRef.h"
#include "pipeline/NVIGeoFileImageWriter.h"
#include "pipeline/NVIImageFilter.h"
#include "pipeline/NVIPixel.h"
#include "PipelineStages.h"
#include "ScopedFormatTable.h"

namespace Norvane::test {

// Stands for a filter: its own pixels, size and embedded profile; the rest
// comes from the previous stage.
class StandInStage : public NVIImageFilter {
public:
    // Size and profile are copied from the previous stage here, once. A recorder method that
    // changes them afterwards therefore affects this stage and the ones built on it, not the one
    // before.
    StandInStage(NVIImageStage& previous, const NVIPixel& props)
        : width_(previous.getWidth()), height_(previous.getHeight()), props_(props), min_(props), max_(props)
    {
        init(&previous);
        // Both start as copies of props, so they share its colour space, band count and data type;
        // only the sample values are then moved to the ends of the range.
        min_.setSampleValuesToMin();
        max_.setSampleValuesToMax();
        std::unique_ptr<NVIOStreamInf> profile;
        previous.getMetadataBlob("iccprofile", profile);
        iccProfile = profileText(profile.get());
        // An empty string is how this class notes that there is no profile, the same value
        // addProfile() sets when nothing is embedded, so the word "none" must not stay as if it
        // were a profile.
        if (iccProfile == "none") {
            iccProfile.clear();
        }
    }

    // Profile and size are open to change because RecordingStages corrects them after the stage
    // has been pushed: addProfile() sets the profile, resized() and the orientation filter set the
    // size.
    std::string iccProfile;
    std::uint32_t width_;
    std::uint32_t height_;

    std::uint32_t getWidth() const override { return width_; }
    std::uint32_t getHeight() const override { return height_; }
    const NVIPixel& getPixelProps() const override { return props_; }
    const NVIPixel& getMinDynamicRange() const override { return min_; }
    const NVIPixel& getMaxDynamicRange() const override { return max_; }
    // Answers from this stage's own text and does not ask the previous stage, so a profile
    // replaced or cleared by addProfile() no longer shows through from further back.
    NVStatus getMetadataBlob(const char* type, std::unique_ptr<NVIOStreamInf>& stream) const override
    {
        return profileBlob(iccProfile, type, stream);
    }

private:
    NVIPixel props_;
    NVIPixel min_;
    NVIPixel max_;
};

// Stands for a writer: it holds its source and writes nothing.
class StandInWriter : public NVIGeoFileImageWriter {
public:
    StandInWriter() : NVIGeoFileImageWriter(true) {}
    // Reports success without reading the buffer, so code that writes strip by strip runs through
    // as it would after a good write.
    NVStatus writeStrip(NVISceneBuffer&, const NVIScene&) override { return NV_SUCCESS; }
};

class RecordingStages {
public:
    RecordingStages();
    // A copy would have its own list of stages, while the table's calls go on reaching the one
    // recorder that current points to.
    RecordingStages(const RecordingStages&) = delete;
    RecordingStages& operator=(const RecordingStages&) = delete;

    // The recorder the table's stand-ins call.
    static inline std::atomic<RecordingStages*> current{nullptr};

    // The stages asked for, one line each.
    std::vector<std::string> stages;
    // Stage names (the first word of their line) whose creation fails, and
    // whose set-up fails with status 9.
    std::set<std::string> failCreate;
    // Names are matched whole: "band-select" does not cover "band-select-drop-alpha". A name in
    // both sets counts as not created, since add() looks at failCreate first.
    std::set<std::string> failSetup;
    // The step at which every writer fails, with this status.
    WriterStatus failWriter;

    // Only the first band's limits are written to the line, so ranges that differ from band to
    // band look the same here.
    StageStatus addDynamicRangeFilter(ImageStageRef& head, const NVIPixel& sourceMin, const NVIPixel& sourceMax,
                                      const NVIPixel& outputMin, const NVIPixel& outputMax)
    {
        char line[200];
        std::snprintf(line, sizeof line, "dynamic-range %g..%g -> %g..%g", sourceMin.getSample(0).getValueAsDouble(),
                      sourceMax.getSample(0).getValueAsDouble(), outputMin.getSample(0).getValueAsDouble(),
                      outputMax.getSample(0).getValueAsDouble());
        NVIPixel props = head.stage->getPixelProps();
        // Keeps the head's colour space and bands and takes just the data type from the output
        // range: three 16-bit bands with an 8-bit output range become three 8-bit bands. The new
        // stage reports the full range of that type, not outputMin and outputMax.
        props = NVIPixel(props.getColorSpace(), props.getNumBands(), outputMin.getDataType());
        return add(head, line, props);
    }

    NVStatus pushAlphaMaskFilter(ImageStageRef& head, const NVIPixel& pixel, const NVIPixel*)
    {
        const NVIPixel& props = head.stage->getPixelProps();
        // There is something to mask only if the head has alpha and the wanted pixel has none;
        // otherwise nothing is recorded and the head stays as it is.
        if (!props.hasAlpha() || pixel.hasAlpha()) {
            return NV_SUCCESS;
        }
        return push(head, "alpha-mask", withoutAlpha(props));
    }

    NVStatus pushBandSelectFilter(ImageStageRef& head, const NVIPixel& pixel)
    {
        const NVIPixel& props = head.stage->getPixelProps();
        // A difference in either band count or colour space is enough to push a stage. The data
        // type is not compared, and the new stage keeps the head's.
        if (props.getNumBands() == pixel.getNumBands() && props.getColorSpace() == pixel.getColorSpace()) {
            return NV_SUCCESS;
        }
        return push(head, "band-select-drop-alpha " + std::to_string(pixel.getNumBands()),
                    NVIPixel(pixel.getColorSpace(), pixel.getNumBands(), props.getDataType()));
    }

    NVStatus pushAddAlphaFilter(ImageStageRef& head, const NVIPixel& pixel, std::int32_t alphaMode)
    {
        const NVIPixel& props = head.stage->getPixelProps();
        if (!pixel.hasAlpha() || props.hasAlpha()) {
            return NV_SUCCESS;
        }
        // The alpha flag and the extra band go together: three bands without alpha become four
        // with it.
        return push(head, "add-alpha mode " + std::to_string(alphaMode),
                    NVIPixel(props.getColorSpace() | NVI_CS_ALPHA, props.getNumBands() + 1, props.getDataType()));
    }

    // The words "stream" and "file" record which way each profile was handed over. addProfile()
    // relies on that first word and the space after it when it cuts out the target profile.
    StageStatus addColorProfileFilter(ImageStageRef& head, NVIOStreamInf* source, NVIOStreamInf* target,
                                      bool embed)
    {
        return addProfile(head, "stream " + profileText(source), "stream " + profileText(target), embed);
    }

    StageStatus addColorProfileFilterFromFiles(ImageStageRef& head, const std::string& source,
                                               const std::string& target, bool embed)
    {
        return addProfile(head, "file " + source, "file " + target, embed);
    }

    StageStatus addColorProfileFilterWithTargetFile(ImageStageRef& head, NVIOStreamInf* source,
                                                    const std::string& target, bool embed)
    {
        return addProfile(head, "stream " + profileText(source), "file " + target, embed);
    }

    StageStatus addPixelTransform(ImageStageRef& head, const PixelOperation& op)
    {
        // Indexed by the numeric value of op.kind, so the names must stay in the order of that
        // enumeration and cover all its values.
        static const char* const kinds[] = {"saturate", "hue-rotate", "sepia", "offset-gain", "box"};
        char line[200];
        std::snprintf(line, sizeof line, "pixel-transform %s value %g offset %g gain %g window %dx%d",
                      kinds[static_cast<int>(op.kind)], op.value, op.offset, op.gain, op.width, op.height);
        return add(head, line, head.stage->getPixelProps());
    }

    NVStatus pushColorTransformer(ImageStageRef& head, NVIColorSpace colorSpace)
    {
        const NVIPixel& props = head.stage->getPixelProps();
        const NVIColorSpace target = colorSpaceWithAlphaOf(colorSpace, props.getColorSpace());
        if (target == props.getColorSpace()) {
            return NV_SUCCESS;
        }
        // Swaps the colour bands and keeps any bands beyond them: a head of 5 bands in a 3-band
        // colour space, going to a 4-band one, gets 5 + 4 - 3 = 6.
        const int bands = props.getNumBands() + getNumBandsOfColorSpace(target) -
                          getNumBandsOfColorSpace(props.getColorSpace());
        // The line shows the colour space as asked for, while the pushed stage has the one
        // adjusted to the head's alpha.
        return push(head, "color-transformer " + hex(colorSpace),
                    NVIPixel(target, static_cast<std::uint16_t>(bands), props.getDataType()));
    }

    StageStatus addBandSelectFilter(ImageStageRef& head, const std::vector<std::uint16_t>& bandMap,
                                    std::uint16_t numBands, NVIColorSpace colorSpace)
    {
        std::string line = "band-select [";
        for (std::size_t i = 0; i < bandMap.size(); ++i) {
            line += (i ? "," : "") + std::to_string(bandMap[i]);
        }
        line += "] " + std::to_string(numBands) + " " + hex(colorSpace);
        // Band count and colour space are taken as given and not checked against the length of
        // bandMap.
        return add(head, line, NVIPixel(colorSpace, numBands, head.stage->getDataType()));
    }

    StageStatus addWatermarkFilter(ImageStageRef& head, NVIImageStage&, float opacity, std::int32_t position,
                                   std::int32_t margin)
    {
        char line[200];
        std::snprintf(line, sizeof line, "watermark opacity %g position %d margin %d", opacity, position, margin);
        return add(head, line, head.stage->getPixelProps());
    }

    NVStatus pushApplyOrientationFilter(ImageStageRef& head, std::int32_t orientation)
    {
        // Orientation 1 is the upright image and needs no stage; values outside the defined range
        // are treated the same way.
        if (orientation < 2 || orientation > 8) {
            return NV_SUCCESS;
        }
        const StageStatus result = add(head, "orientation " + std::to_string(orientation),
                                       head.stage->getPixelProps());
        // Orientations 5 to 8 exchange rows and columns, so a 400x300 image with orientation 6
        // becomes 300x400. Orientations 2 to 4 keep the size.
        if (orientation >= 5 && result.status == NV_SUCCESS) {
            auto* stage = static_cast<StandInStage*>(head.stage);
            std::swap(stage->width_, stage->height_);
        }
        return result.created ? result.status : NV_OUT_OF_MEMORY;
    }

    StageStatus addCropFilter(ImageStageRef& head, const NVIGeomRect& r)
    {
        char line[200];
        std::snprintf(line, sizeof line, "crop (%d, %d, %d, %d)", r.x0, r.y0, r.x1, r.y1);
        // The corners are inclusive, hence the + 1: x0 = 10 and x1 = 19 give a width of 10.
        return resized(head, line, std::uint32_t(r.x1 - r.x0 + 1), std::uint32_t(r.y1 - r.y0 + 1));
    }

    StageStatus addEmbeddedImage(ImageStageRef& head, std::uint32_t width, std::uint32_t height, double x,
                                 double y)
    {
        char line[200];
        std::snprintf(line, sizeof line, "embedded %ux%u at (%g, %g)", width, height, x, y);
        // The new stage has the size of the surrounding image, not of the one embedded in it; the
        // position only goes into the line.
        return resized(head, line, width, height);
    }

    WriterStatus makeJpegWriter(NVIImageStage& image, std::int32_t quality, std::int32_t smoothing,
                                NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer)
    {
        return makeWriter("jpeg quality " + std::to_string(quality) + " smoothing " + std::to_string(smoothing), image,
                          stream, writer);
    }

    WriterStatus makePNGWriter(NVIImageStage& image, std::int32_t paletteSize, NVIOStreamInf& stream,
                               std::unique_ptr<NVIImageWriter>& writer)
    {
        return makeWriter("png palette " + std::to_string(paletteSize), image, stream, writer);
    }

    WriterStatus makeTIFFWriter(NVIImageStage& image, std::int32_t compression, std::int32_t quality, bool bigTIFF,
                                NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer)
    {
        return makeWriter("tiff compression " + std::to_string(compression) + " quality " + std::to_string(quality) +
                              (bigTIFF ? " bigtiff" : ""),
                          image, stream, writer);
    }

    WriterStatus makePyrionWriter(NVIImageStage& image, const NVIScene& scene, const char* name, const char* version,
                                  const char* comment, bool useDynamicRange, std::int64_t targetSize,
                                  NVIOStreamInf& stream, std::unique_ptr<NVIImageWriter>& writer)
    {
        char line[300];
        // Null texts are replaced by "none" because %s needs a real string. The line is cut at 299
        // characters, and range and target come after the free texts, so very long texts push them
        // out.
        std::snprintf(line, sizeof line, "pyrion scene %gx%g application %s %s %s range %s target %lld",
                      scene.getWidth(), scene.getHeight(), name ? name : "none", version ? version : "none",
                      comment ? comment : "none", useDynamicRange ? "yes" : "no", static_cast<long long>(targetSize));
        return makeWriter(line, image, stream, writer);
    }

private:
    // Declared before table_, so it is built first and destroyed last. Both follow the public
    // fields, which therefore outlive them.
    ScopedCurrent<RecordingStages> current_{this};
    ScopedFormatTable table_;

    WriterStatus makeWriter(const std::string& line, NVIImageStage& image, NVIOStreamInf& stream,
                            std::unique_ptr<NVIImageWriter>& writer)
    {
        stages.push_back(line);
        // The request is already recorded at this point, and writer is left untouched on failure.
        if (failWriter.step != WriterStatus::Step::None) {
            return failWriter;
        }
        auto made = std::make_unique<StandInWriter>();
        made->init(&image);
        made->setOutputStream(&stream);
        writer = std::move(made);
        return {};
    }

    static std::string hex(NVIColorSpace colorSpace)
    {
        char text[16];
        std::snprintf(text, sizeof text, "0x%X", colorSpace);
        return text;
    }

    static NVIPixel withoutAlpha(const NVIPixel& props)
    {
        return NVIPixel(props.getColorSpaceWithoutAlpha(), props.getNumBandsWithoutAlpha(), props.getDataType());
    }

    StageStatus add(ImageStageRef& head, const std::string& line, const NVIPixel& props)
    {
        stages.push_back(line);
        // The line's first word is the name the failure sets use. A line without a space, such as
        // "alpha-mask", is taken whole.
        const std::string name = line.substr(0, line.find(' '));
        if (failCreate.count(name)) {
            return StageStatus::notCreated();
        }
        if (failSetup.count(name)) {
            // Created but not set up: the status tells the failure, and the head still holds the
            // stage it had before.
            return {NV_NOT_IMPLEMENTED, true};
        }
        // props may refer into the stage the head holds now, as when addPixelTransform() passes it
        // on, so it is copied into the new stage before the head changes.
        auto* stage = new StandInStage(*head.stage, props);
        head.reset(stage);
        // Gives up the creator's hold only after the head has been given the stage.
        stage->release();
        return {};
    }

    NVStatus push(ImageStageRef& head, const std::string& line, const NVIPixel& props)
    {
        const StageStatus result = add(head, line, props);
        // Push helpers return a single status, so a stage that was not created is reported as out
        // of memory, while a set-up failure keeps its own status.
        return result.created ? result.status : NV_OUT_OF_MEMORY;
    }

    StageStatus addProfile(ImageStageRef& head, const std::string& source, const std::string& target, bool embed)
    {
        // The profile files name their colour space: "cmyk" in the name
        // makes CMYK, anything else RGB.
        const bool toCmyk = target.find("cmyk") != std::string::npos;
        const NVIPixel& props = head.stage->getPixelProps();
        const NVIColorSpace colorSpace = colorSpaceWithAlphaOf(toCmyk ? NVI_CS_CMYK : NVI_CS_RGB, props.getColorSpace());
        // The band count comes from the colour space alone, so bands beyond it are not carried
        // over, unlike in pushColorTransformer().
        const StageStatus result =
            add(head, "color-profile " + source + " -> " + target + (embed ? " embed" : ""),
                NVIPixel(colorSpace, getNumBandsOfColorSpace(colorSpace), props.getDataType()));
        if (result.status == NV_SUCCESS && result.created) {
            // An embedding filter answers with its target profile.
            auto* stage = static_cast<StandInStage*>(head.stage);
            // Cuts at the first space only, so "file my cmyk.icc" gives "my cmyk.icc". Without
            // embedding, the profile the constructor copied from the previous stage is cleared.
            stage->iccProfile = embed ? target.substr(target.find(' ') + 1) : "";
        }
        return result;
    }

    StageStatus resized(ImageStageRef& head, const std::string& line, std::uint32_t width, std::uint32_t height)
    {
        const StageStatus result = add(head, line, head.stage->getPixelProps());
        // Only after full success is the head known to be a StandInStage; after a failure it is
        // still the caller's stage, and the cast below would be wrong.
        if (result.status == NV_SUCCESS && result.created) {
            auto* stage = static_cast<StandInStage*>(head.stage);
            stage->width_ = width;
            stage->height_ = height;
        }
        return result;
    }
};

inline RecordingStages::RecordingStages()
{
    StageReplacements& slots = table_.replaced();
    // The slots take plain function addresses, which cannot carry an object, so each call finds
    // its recorder through current.
    slots.addDynamicRangeFilter = &CallCurrent<&RecordingStages::addDynamicRangeFilter>::call;
    slots.pushAlphaMaskFilter = &CallCurrent<&RecordingStages::pushAlphaMaskFilter>::call;
    slots.pushBandSelectFilter = &CallCurrent<&RecordingStages::pushBandSelectFilter>::call;
    slots.pushAddAlphaFilter = &CallCurrent<&RecordingStages::pushAddAlphaFilter>::call;
    slots.addColorProfileFilter = &CallCurrent<&RecordingStages::addColorProfileFilter>::call;
    slots.addColorProfileFilterFromFiles = &CallCurrent<&RecordingStages::addColorProfileFilterFromFiles>::call;
    slots.addColorProfileFilterWithTargetFile =
        &CallCurrent<&RecordingStages::addColorProfileFilterWithTargetFile>::call;
    slots.addPixelTransform = &CallCurrent<&RecordingStages::addPixelTransform>::call;
    slots.pushColorTransformer = &CallCurrent<&RecordingStages::pushColorTransformer>::call;
    slots.addBandSelectFilter = &CallCurrent<&RecordingStages::addBandSelectFilter>::call;
    slots.addWatermarkFilter = &CallCurrent<&RecordingStages::addWatermarkFilter>::call;
    slots.addCropFilter = &CallCurrent<&RecordingStages::addCropFilter>::call;
    slots.addEmbeddedImage = &CallCurrent<&RecordingStages::addEmbeddedImage>::call;
    slots.makeJpegWriter = &CallCurrent<&RecordingStages::makeJpegWriter>::call;
    slots.makePNGWriter = &CallCurrent<&RecordingStages::makePNGWriter>::call;
    slots.makeTIFFWriter = &CallCurrent<&RecordingStages::makeTIFFWriter>::call;
    slots.makePyrionWriter = &CallCurrent<&RecordingStages::makePyrionWriter>::call;
    // The orientation filter is the one the table wraps TIFF readers in.
    table_.get().pushApplyOrientationFilter = &CallCurrent<&RecordingStages::pushApplyOrientationFilter>::call;
    // Comes last so that the set of replacements is complete when it is applied.
    table_.apply();
}

} // namespace Norvane::test
