#pragma once
// The spatial index of a mosaic: one axis-aligned box per member image (its
// extent in world coordinates) with the member's index as payload. Queries
// walk the tree through an iterator; intervals are closed, so boxes that
// only touch meet and a point on an edge lies inside.
#include <cstdint>

#include "pipeline/NVIReferenceCountedObject.h"
#include "foundation/NVStatus.h"

namespace Norvane {

class NVIGeoCoord;
class NVIScene;

class NVIRStarTree : public NVIReferenceCountedObject {
public:
    // Node capacity and the fill that a split or a removal keeps.
    static constexpr std::int32_t kMaxEntries = 10;
    static constexpr std::int32_t kMinEntries = 5;

    struct Box {
        double xmin = 0.0;
        double ymin = 0.0;
        double xmax = 0.0;
        double ymax = 0.0;

        bool intersects(const Box& other) const
        {
            return !(other.xmin > xmax || xmin > other.xmax || other.ymin > ymax || ymin > other.ymax);
        }
        bool contains(double x, double y) const { return xmin <= x && x <= xmax && ymin <= y && y <= ymax; }
        double area() const { return (xmax - xmin) * (ymax - ymin); }
        Box united(const Box& other) const;
    };

    // A depth-first walk over the leaf entries that pass a query. The three
    // next operations return the next match, false when the walk is over.
    class Iterator {
    public:
        virtual ~Iterator() = default;
        virtual bool nextContaining(double x, double y, std::uint32_t& id, Box& box) = 0;
        virtual bool nextIntersecting(const Box& query, std::uint32_t& id, Box& box) = 0;
        virtual bool next(std::uint32_t& id, Box& box) = 0;
        // Starts the walk again from the root.
        virtual void reset() = 0;
        // Why the last walk ended early (a node that could not be read); 0
        // when it ran to its end.
        virtual NVStatus getStatus() const { return NV_SUCCESS; }
    };

    virtual std::uint32_t getNumEntries() const = 0;
    // A new iterator at the start, deleted by the caller; null when out of
    // memory. It holds no reference: the tree must outlive it.
    virtual Iterator* createIterator() const = 0;
};

// The world box of a scene's pixels: their four outer corners mapped through
// the geo coordinate at the scene's magnification.
NVIRStarTree::Box sceneToGeoBox(const NVIScene& scene, const NVIGeoCoord& geoCoord);

} // namespace Norvane
