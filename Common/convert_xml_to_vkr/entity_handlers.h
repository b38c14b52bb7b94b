// The entity handlers of the line frame: echoed instances, groups, edge
// lines and images, faces, transforms and the older dialect's groups,
// instances, sections, faces and edges.
//
// The line frame calls them for each line, in the order they are declared
// here, with the trimmed line in cs.line (and cs.raw_line, cs.indent_column,
// cs.tag_end, cs.line_count, cs.pass_number set). A face line that no other
// handler would act on goes to handle_faces alone, without its tag_end.
// A handler returns
//   line_result::pass_on    - the later handlers see the line too;
//   line_result::end_line   - no later handler sees the line;
//   line_result::skip_faces - the face handlers do not see it, the instance
//                             handlers after them do (older dialect's tables).
#pragma once

#include "Common/convert_xml_to_vkr/conversion_state.h"

enum class line_result { pass_on, end_line, skip_faces };

// -- after the header tables, before the luminaire-faces marker --

// Groups of the older dialect: "<SkpGroup ", "</SkpGroup>", and while in a
// group "<GroupTransform>", "</GroupTransform>" and "<Visible>".
line_result handle_legacy_groups(conversion_state& cs);

// -- after the luminaire-faces marker, in this order --

// Section lines of the older dialect: SkpOpenings, ComponentInstances,
// SkpGroups (and GroupMaterial, which has no effect here).
line_result handle_legacy_sections(conversion_state& cs);
// Echo step 1: bounding boxes, component and group instances, instance
// transforms with their luminaire check.
line_result handle_echo_instances(conversion_state& cs);
// Echo step 2: the attributes of an instance.
line_result handle_echo_attributes(conversion_state& cs);
// Echo step 3: edge lines.
line_result handle_echo_edge_lines(conversion_state& cs);
// Echo step 4: the current view.
line_result handle_echo_current_view(conversion_state& cs);
// Echo step 5: image records and the image entity.
line_result handle_images(conversion_state& cs);
// Older dialect's Vertices, Edges and SkpFaces lines and the edge reader;
// skip_faces sends a line past handle_faces.
line_result handle_legacy_tables(conversion_state& cs);
// Faces: the face start, the lines within a face, and the polygon entity
// (the exporter's faces and the older dialect's).
line_result handle_faces(conversion_state& cs);
// Instances of the older dialect and the other top-level tests (Transform,
// the Vertices positions, GroupMaterial), with the block instance entity.
line_result handle_legacy_instances(conversion_state& cs);
// The group entity of the older dialect, after all other handlers.
line_result handle_group_entity(conversion_state& cs);
