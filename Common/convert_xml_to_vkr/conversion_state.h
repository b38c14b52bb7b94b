// The state of one XML-to-scene conversion: the parse flags that describe
// where in the XML file the reading is, the per-line values of the line
// frame, and the records and lists that the handlers fill and read.
//
// One conversion_state is built at the start of convert_xml_to_vkr and
// released at its end, so every value starts afresh with each conversion.
// Handlers get it by reference; nothing of it lives in globals.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Common/geometry/CPoint3d.h"

// ---- parse state ------------------------------------------------------------

// Where in the XML the reading is. Cleared by reset_parse_state at the start
// of every pass (and before the header pass, the group scan and at
// "<SkpEntities>" in pass 3).
struct parse_state {
  // header pass
  bool in_pages = false;
  bool in_page = false;
  bool in_camera = false;
  // definitions and blocks
  bool in_component_definitions = false;
  bool block_open = false;
  bool in_luminaire_block = false;
  bool in_component_instance = false;
  bool in_skp_faces = false;
  // header tables
  bool in_rendering_options = false;
  bool in_shadow_options = false;
  bool in_page_options = false;
  bool in_slideshow_options = false;
  bool in_document_attributes = false;
  bool in_layers = false;
  bool in_layer = false;
  bool in_materials = false;
  bool in_material = false;
  // echoed entities and images
  bool in_instance_echo = false;
  bool in_component_transform = false;
  bool in_bounding_box = false;
  bool in_attributes = false;
  bool in_current_view = false;
  bool in_edge_line = false;
  bool in_image = false;
  // faces
  bool in_polygon = false;
  bool in_polygon_mesh = false;
  // older dialect
  bool in_legacy_group = false;
  bool in_top_level_group = false;
  bool in_group_transform = false;
  bool in_polygons = false;
  bool in_transform = false;
  bool in_edges = false;
  bool in_edge = false;
  bool in_vertices = false;
  bool in_points = false;
  bool in_vertex_normals = false;
  bool in_front_uv_points = false;
  bool in_back_uv_points = false;
  bool in_skp_face = false;
  bool in_openings = false;

  // A lamp instance block is open: in_luminaire_block then lasts to that
  // instance's own "</ComponentInstance>" line. lamp_instance_depth counts
  // the instances nested inside it.
  bool in_lamp_instance = false;
  int lamp_instance_depth = 0;

  bool group_visible = true;
  int skp_groups_depth = 0;
  std::string instance_name;
};

// Clears every flag, zeroes the counters, sets group_visible and empties
// instance_name. Touches nothing outside parse_state.
void reset_parse_state(parse_state& state);

// ---- records ------------------------------------------------------------------

// One luminaire of the definition file "vmk_lumbl.csv".
struct luminaire_def {
  static constexpr int kPointSlots = 24;
  static constexpr int kMaxPoints = 23;

  std::string name;  // stored records: not empty, upper case
  std::string units = "inches";
  CPoint3d base_point;
  CPoint3d focus_point;
  std::string type = "Point";
  int32_t flags = 0;
  CPoint3d frame_x{0.0, -1.0, 0.0};
  CPoint3d frame_y{-1.0, 0.0, 0.0};
  CPoint3d direction{0.0, 0.0, -1.0};
  int32_t lamp_flags = 0;
  std::string lamp = "lvs_cl1";
  int32_t point_count = 1;
  CPoint3d points[kPointSlots];
};

// One saved scene view of the model.
struct page_rec {
  std::string name;
  int32_t page_id = -1;
  bool use_camera = true;
  bool use_hidden = false;
  bool use_hidden_layers = false;
  bool use_shadow_info = false;
  bool use_sketch_cs = false;
  bool use_rendering_options = false;
  std::vector<std::string> hidden_layers;
  CPoint3d eye, target, direction, up;
  std::string projection;
  double field_of_view = 30.0;
  double aspect = 0.0;
  double near_clip = 1.0;
  double far_clip = 1000.0;
};

struct layer_rec {
  int32_t id = 0;
  std::string name;
};

struct material_rec {
  int32_t id = 0;
  std::string name;
  bool has_texture = false;
  bool has_colour = false;
  int32_t colour = 0;
  double transparency = 0.0;
  bool uses_alpha = false;
  std::string texture;  // path, or its unique name when textures are embedded
  double texture_width = 1.0;
  double texture_height = 1.0;
};

struct block_rec {
  int32_t id = 0;
  std::string name;
  std::string name2;
};

// A group of the older dialect, found by the group scan.
struct group_rec {
  int32_t id = 0;
  std::string block_name;  // "VMK_Group_%d"
  int32_t indent = 0;      // indent_column of its opening line
  int64_t position = 0;    // file position just after its opening line
};

// One corner of the polygon being read.
struct vertex_rec {
  CPoint3d position;
  int32_t indexed = 0;  // set for points of the older dialect
  CPoint3d front_uv;
  CPoint3d back_uv;
  CPoint3d normal;
};

// The face being read (only the active flag shows in the scene file).
struct face_rec {
  int32_t id = 0;
  std::string material_name;
  std::string layer_name = "0";
  bool active = false;
  bool has_normal = false;
  CPoint3d normal;
};

// The image record being read.
struct image_rec {
  CPoint3d origin;
  CPoint3d normal{1.0, 0.0, 0.0};
  double width = 0.0;
  double height = 0.0;
  double rotation = 0.0;
  std::string path;
};

// An edge of the older dialect's edge table.
struct edge_rec {
  std::string material;
  std::string layer;
  bool visible = false;
  int32_t start_vertex = 0;
  int32_t end_vertex = 0;
};

// Texture paths and the short names, unique within the scene file, that the
// scene file knows them by. Paths and names compare without regard to case.
class texture_name_map {
 public:
  // The name of the path, adding an entry when the path is new.
  std::string add_texture_path(const std::string& path);
  // The name of the path, or "" when the map does not hold it.
  std::string find_texture_name(const std::string& path) const;

  const std::vector<std::string>& paths() const { return paths_; }
  const std::vector<std::string>& names() const { return names_; }

 private:
  std::vector<std::string> paths_;
  std::vector<std::string> names_;
};

// ---- the conversion ---------------------------------------------------------

struct conversion_state {
  // The call's arguments.
  std::string xml_path;
  std::string tracer_folder;
  std::string output_path;
  std::string progress_path;
  bool embed_textures = false;

  // Luminaires and units.
  std::vector<luminaire_def> luminaire_table;
  std::string model_units = "Inches";

  // Texture embedding.
  std::string image_folder;
  texture_name_map texture_names;

  // Header pass: camera, sun, pages, luminaires.
  CPoint3d eye{0.0, 0.0, 0.0};
  CPoint3d target{0.0, 0.0, 0.0};
  CPoint3d direction{0.6, 0.66, 0.407};
  CPoint3d up{0.0, 0.0, 1.0};
  std::string projection = "perspective";
  double field_of_view = 30.0;
  double near_clip = 1.0;
  double far_clip = 1000.0;
  double camera_height = 100.0;
  double sun_angles[4] = {-90.0, 0.374978726, 90.0, 0.0};
  bool sun_on = false;
  bool model_has_luminaires = false;
  std::vector<page_rec> page_list;
  page_rec current_page;
  std::vector<block_rec> luminaire_block_list;
  std::vector<std::string> luminaire_layer_names;

  // Passes.
  std::vector<group_rec> group_list;
  // The group blocks that each group block places (upper-cased names), as
  // pass 2 writes them: a placement that would close a cycle is left out.
  std::unordered_map<std::string, std::vector<std::string>> group_placements;
  std::vector<std::string> unclosed_groups;  // pass-2 runs that met no closing line
  bool write_failed = false;                 // a write to the scene file failed: stop
  int64_t total_lines = 0;
  int64_t saved_position = 0;
  int pass_number = 0;
  int current_group_index = -1;   // the run's group in pass 2, else -1
  int32_t current_group_indent = 0;  // its indent_column
  int64_t last_progress_step = 0;
  int64_t next_progress_line = 0;  // the line count at which the step may grow
  bool end_run = false;  // set by a handler that ends the current run
  int64_t line_end_position = 0;  // file position just after the current line
  std::string marker_path;        // "no_lum_faces" in the temporary folder

  parse_state ps;

  // Per-line values, set by the line frame before any handler runs.
  std::string_view raw_line;  // the line as read, without its line end: a view into the
                              // reader's buffer, valid until the next line is read
  std::string_view line;  // raw_line trimmed: a view into raw_line, or into line_text
                          // once a handler has changed it for the later ones
  std::string line_text;  // the changed line's own text
  int64_t line_count = 0; // lines read in this pass, skipped ones included
  int indent_column = -1; // where the trimmed text starts in raw_line, -1 when not found
  int tag_end = 0;        // offset just after the first '>' of the trimmed line, 0 when none

  // Header tables.
  bool display_color_by_layer = false;
  std::vector<layer_rec> layer_list;
  std::vector<material_rec> material_list;
  std::vector<block_rec> block_list;
  std::string layer_name;     // the layer being read
  int32_t layer_colour = 0;
  bool layer_visible = false;
  material_rec material;      // the material being read
  double material_alpha = 1.0;

  // Entity values shared across the handlers and kept from pass to pass.
  std::string match_name;
  std::string current_layer_name;
  int32_t current_layer_id = 0;
  std::string front_material_name;
  std::string back_material_name;
  std::string legacy_material_name;
  int32_t definition_id = 0;

  // Faces.
  std::vector<vertex_rec> vertex_list;
  std::unique_ptr<face_rec> current_face;
  std::string front_uv_file;
  bool inherited_front = false;
  bool inherited_back = false;

  // Images.
  image_rec image;

  // Older dialect.
  std::string group_block_name;
  std::string group_material_name;
  std::string instance_block_name;
  bool instance_visible = true;
  std::string instance_material_name;
  std::vector<CPoint3d> front_uv_points;
  std::vector<CPoint3d> back_uv_points;
  std::vector<edge_rec> edge_list;  // indexed by edge id

  // Further per-conversion state private to the entity handlers.
  std::shared_ptr<void> entity_extra;

  // Gives the current line a new text, which the later handlers of the line see.
  void replace_line(std::string text) {
    line_text = std::move(text);
    line = line_text;
  }
};
