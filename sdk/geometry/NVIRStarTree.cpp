/*
 * Finds the smallest axis-aligned box around two boxes, and the world box of a scene by mapping
 * its corners through the geo coordinate and keeping the extremes of the results.
 */
#include "geometry/NVIRStarTree.h"

#include <algorithm>

#include "pipeline/NVIGeoCoord.h"
#include "pipeline/NVIScene.h"

namespace Norvane {

NVIRStarTree::Box NVIRStarTree::Box::united(const Box& other) const
{
    return {std::min(xmin, other.xmin), std::min(ymin, other.ymin), std::max(xmax, other.xmax),
            std::max(ymax, other.ymax)};
}

NVIRStarTree::Box sceneToGeoBox(const NVIScene& scene, const NVIGeoCoord& geoCoord)
{
    const double m = scene.getMagnification();
    // Moving half a pixel outwards turns pixel centres into outer edges: corner columns 0 and 9
    // become -0.5 and 9.5, ten pixels wide.
    const double cols[4] = {scene.getUpperLeftCol() - 0.5, scene.getUpperRightCol() + 0.5,
                            scene.getLowerLeftCol() - 0.5, scene.getLowerRightCol() + 0.5};
    const double rows[4] = {scene.getUpperLeftRow() - 0.5, scene.getUpperRightRow() - 0.5,
                            scene.getLowerLeftRow() + 0.5, scene.getLowerRightRow() + 0.5};
    NVIRStarTree::Box box;
    for (int i = 0; i < 4; ++i) {
        double x = 0.0;
        double y = 0.0;
        geoCoord.pixelToGeo(cols[i], rows[i], m, x, y);
        // The first corner seeds the box; growing it from the default zeros would stretch it to
        // the world origin.
        if (i == 0) {
            box = {x, y, x, y};
        } else {
            box.xmin = std::min(box.xmin, x);
            box.ymin = std::min(box.ymin, y);
            box.xmax = std::max(box.xmax, x);
            box.ymax = std::max(box.ymax, y);
        }
    }
    return box;
}

} // namespace Norvane
