#pragma once
// One region of a JPX ROI description: an axis-aligned rectangle, an ellipse
// inscribed in its bounding rectangle (optionally oriented by a skew), or a
// general quadrilateral. Coordinates are integer positions on the code-stream's
// high-resolution grid, y growing downwards.

#include <cstdint>

#include "orr/orr_coords.h"
#include "orr/orr_dims.h"

// Rounds to the nearest integer (halves upwards), saturating at the 32-bit
// range; NaN gives 0. Every geometric result is turned into grid positions by it.
std::int32_t ord_round_coord(double v);
// Sums, differences and the centre (pos + size >> 1) of grid positions,
// saturating at the 32-bit range: regions handed in by an application may lie
// anywhere, valid or not.
orr_coords ord_coords_add(orr_coords a, orr_coords b);
orr_coords ord_coords_sub(orr_coords a, orr_coords b);
orr_coords ord_region_centre(const orr_dims& region);

struct jpx_roi {
    static constexpr std::uint8_t JPX_QUADRILATERAL_ROI = 1;

    orr_dims region;
    std::uint8_t is_elliptical = 0;
    std::uint8_t is_encoded = 0;
    std::uint8_t coding_priority = 0;
    std::uint8_t flags = 0;
    orr_coords elliptical_skew;
    orr_coords vertices[4];

    jpx_roi() = default;

    bool is_quadrilateral() const { return (flags & JPX_QUADRILATERAL_ROI) != 0; }

    bool equals(const jpx_roi& other) const;
    bool operator==(const jpx_roi& other) const { return equals(other); }

    // Makes the record an ellipse of half-axes `extent` (y, x) around `centre`.
    void set_ellipse(orr_coords centre, orr_coords extent, orr_coords skew, bool encoded = false, std::uint8_t priority = 0);
    // The inclination t of the skew and the half-sizes (hy, hx); true when the
    // skew is exactly the one that t reproduces.
    bool inclination(double& t, orr_coords& half) const;
    // Centre, principal half-axes (the first along the direction (-1, h) as
    // (y, x), the second along (h, 1)) and the tangent h of the rotation; false
    // for a record that is not an ellipse.
    bool get_ellipse(orr_coords& centre, double& axis1, double& axis2, double& tan_theta) const;
    bool is_valid() const;
    // True when edge `edge` (vertex edge to vertex edge + 1) and the segment
    // a-b cross properly (touching does not count).
    bool edge_crosses(int edge, orr_coords a, orr_coords b) const;
    void set_quadrilateral(orr_coords v0, orr_coords v1, orr_coords v2, orr_coords v3, bool encoded = false,
                           std::uint8_t priority = 0);
    // Turns this rectangle into a quadrilateral whose vertices lie on the
    // edges of this (outer) and the inner rectangle, as the Rtyp selector
    // fields choose. False when impossible (the record is left as it was).
    bool refine_to_quadrilateral(const orr_dims& inner, int a, int b, int c, int o);
    bool get_quadrilateral(orr_coords& v0, orr_coords& v1, orr_coords& v2, orr_coords& v3) const;
    void make_consistent();
    // Width and length of the shape; returns the index of the edge or axis
    // along which the length is measured.
    int width_and_length(double& width, double& length) const;
    double area_and_centroid(double& centroid_x, double& centroid_y) const;
    bool contains_point(orr_coords point) const;
    // Index of the boundary element nearest to (x, y) within `tolerance`, or
    // -1; `nearest_x`, `nearest_y` receive the nearest boundary point.
    int nearest_boundary_point(double x, double y, double& nearest_x, double& nearest_y, double tolerance,
                               double precision) const;
    void fit_to_rectangle();
    // Makes the record the ellipse of principal half-axes (axis1, axis2), as
    // `get_ellipse` reports them, whose first axis has the slope dx/dy =
    // `inclination` (the negated tangent that `get_ellipse` reports).
    void set_oriented_ellipse(orr_coords centre, double axis1, double axis2, double inclination, bool encoded = false,
                              std::uint8_t priority = 0);
    // Stores the end points of an ellipse's axes in the vertex fields (rotated
    // so that the one nearest `ref` lands at `index` when both are given); a
    // rectangle stores its corners; a quadrilateral is left alone.
    void ellipse_anchor_points(const orr_coords* ref = nullptr, int index = -1);
};
