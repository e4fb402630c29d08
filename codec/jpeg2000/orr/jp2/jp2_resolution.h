#pragma once
// The physical resolution of a JP2 image or JPX compositing layer, read from a
// resolution super-box ("res ") with its capture ("resc") and display ("resd")
// sub-boxes.

class jp2_input_box;
class jp2_output_box;

struct j2_resolution {
    // Horizontal over vertical resolution; above 0 once filled.
    float display_ratio = 0.0F;
    float capture_ratio = 0.0F;
    // Vertical resolution in grid points per metre.
    float display_res = 0.0F;
    float capture_res = 0.0F;

    // An aspect ratio not above 0 becomes 1 (both ratios).
    void finalize();

    // Writer side: both aspect ratios `aspect_ratio`, no resolution yet.
    void init(float aspect_ratio);
    // Writes "res " with "resd" and/or "resc" into `super_box`, or nothing
    // when the state says no more than square samples.
    void save_box(jp2_output_box* super_box);
};

// A handle on a `j2_resolution` state owned elsewhere; an empty handle answers
// every query with 0.
class jp2_resolution {
public:
    jp2_resolution(j2_resolution* state = nullptr) : state_(state) {}
    bool exists() const { return state_ != nullptr; }

    // Reads the sub-boxes of an open "res " box and closes it. Returns false
    // (the box moved back to its start) when the source cannot yet supply a
    // whole sub-box, so that the caller may try again later.
    bool read_res_box(jp2_input_box& box);
    // Reads one open "resc" or "resd" box and closes it.
    void read_resc_resd_box(jp2_input_box& box);

    float get_aspect_ratio(bool for_display = true) const;
    float get_resolution(bool for_display = true) const;

    // Writer side; false for an empty handle, a ratio not above 0, or (for
    // the setters) an object never initialised.
    bool init(float aspect_ratio);
    void copy(jp2_resolution src);
    bool set_capture_aspect_ratio(float aspect_ratio);
    bool set_grid_resolution(float resolution, bool for_display = true);
    j2_resolution* get_state() const { return state_; }

private:
    j2_resolution* state_;
};
