// Writes a model file for the stand-in reader with about the given number
// of faces as the export writes them: a component definition placed many
// times, groups (some holding a group), faces with holes, textured and
// coloured materials on several layers.
//
//   vmk_bench_model FACES OUTPUT.skp
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

const int kLayers = 8;
const int kTextured = 6;
const int kColoured = 4;
const int kTileFaces = 50;   // faces of the placed definition
const int kGroupFaces = 40;  // faces of each group (a nested group adds 10)

std::string layer(int k) { return "\"layer\": \"L" + std::to_string(k % kLayers) + "\""; }
std::string material(int k) { return "M" + std::to_string(k % (kTextured + kColoured)); }

// A quad of side `size` at (x, y, z), slightly tilted so no two are alike.
void quad(FILE* out, double x, double y, double z, double size, int k, bool hole) {
  std::fprintf(out,
               "{%s, \"front_material\": \"%s\", \"back_material\": \"%s\", \"outer\": "
               "[[%.3f, %.3f, %.3f], [%.3f, %.3f, %.3f], [%.3f, %.3f, %.3f], [%.3f, %.3f, %.3f]]",
               layer(k).c_str(), material(k).c_str(), material(k + 1).c_str(), x, y, z, x + size, y,
               z + 0.01 * (k % 7), x + size, y + size, z, x, y + size, z + 0.02 * (k % 5));
  if (hole) {
    const double a = size / 3, b = 2 * size / 3;
    std::fprintf(out, ", \"inner\": [[[%.3f, %.3f, %.3f], [%.3f, %.3f, %.3f], [%.3f, %.3f, %.3f], [%.3f, %.3f, %.3f]]]",
                 x + a, y + a, z, x + a, y + b, z, x + b, y + b, z, x + b, y + a, z);
  }
  std::fprintf(out, "}");
}

void faces(FILE* out, int count, double x0, double y0, int seed, bool holes) {
  std::fprintf(out, "\"faces\": [\n");
  for (int k = 0; k < count; ++k) {
    if (k > 0) std::fprintf(out, ",\n");
    quad(out, x0 + 12.0 * (k % 10), y0 + 12.0 * (k / 10), 0.0, 10.0, seed + k, holes && k % 3 == 0);
  }
  std::fprintf(out, "]");
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FACES OUTPUT.skp\n", argv[0]);
    return 2;
  }
  const long total = std::atol(argv[1]);
  FILE* out = std::fopen(argv[2], "w");
  if (!out || total <= 0) {
    std::fprintf(stderr, "%s: cannot write %s\n", argv[0], argv[2]);
    return 1;
  }
  // About 40% of the faces come from instances, 30% from groups, the rest
  // stand at the top level.
  const int instances = static_cast<int>(total * 4 / 10 / kTileFaces) + 1;
  const int groups = static_cast<int>(total * 3 / 10 / (kGroupFaces + 1)) + 1;
  long top = total - static_cast<long>(instances) * kTileFaces - static_cast<long>(groups) * kGroupFaces -
             (groups / 10) * 10;
  if (top < 1) top = 1;

  std::fprintf(out, "{\"format\": \"vmk-model\", \"version\": 1, \"view\": {\"width\": 1024, \"height\": 768},\n");
  std::fprintf(out, "\"camera\": {\"eye\": [-500, -500, 300], \"target\": [0, 0, 0], \"up\": [0, 0, 1]},\n");
  std::fprintf(out, "\"materials\": [\n");
  for (int k = 0; k < kTextured + kColoured; ++k) {
    std::fprintf(out, "%s{\"name\": \"M%d\", \"color\": [%d, %d, %d]", k ? ",\n" : "", k, 40 * k % 256,
                 90 + k, 200 - 10 * k);
    if (k < kTextured)
      std::fprintf(out, ", \"texture\": {\"file\": \"C:\\\\tex\\\\t%d.png\", \"width\": 24, \"height\": 24, "
                   "\"pixels\": [8, 8], \"colors\": [[%d, 20, 20], [230, 230, %d]]}", k, 30 * k, 20 * k);
    std::fprintf(out, "}");
  }
  std::fprintf(out, "],\n\"layers\": [\n");
  for (int k = 0; k < kLayers; ++k)
    std::fprintf(out, "%s{\"name\": \"L%d\", \"color\": [%d, 200, 200]}", k ? ",\n" : "", k, 30 * k);
  std::fprintf(out, "],\n\"definitions\": [{\"name\": \"Tile\", \"entities\": {");
  faces(out, kTileFaces, 0, 0, 1, false);
  std::fprintf(out, "}}],\n\"entities\": {\n\"instances\": [\n");
  for (int k = 0; k < instances; ++k)
    std::fprintf(out, "%s{\"definition\": \"Tile\", %s, \"transform\": {\"translate\": [%d, %d, %d], \"rotate_z\": %d}}",
                 k ? ",\n" : "", layer(k).c_str(), 150 * (k % 40), 150 * (k / 40), k % 3, (k * 15) % 360);
  std::fprintf(out, "],\n\"groups\": [\n");
  for (int k = 0; k < groups; ++k) {
    std::fprintf(out, "%s{\"name\": \"G%d\", %s, \"material\": \"%s\", \"transform\": {\"translate\": [%d, %d, 50]}, "
                 "\"entities\": {", k ? ",\n" : "", k, layer(k).c_str(), material(k).c_str(), 150 * (k % 40),
                 -150 * (k / 40 + 1));
    faces(out, kGroupFaces, 0, 0, 7 * k, false);
    if (k % 10 == 0) {
      std::fprintf(out, ", \"groups\": [{\"name\": \"G%d_inner\", \"entities\": {", k);
      faces(out, 10, 0, 0, 3 * k, false);
      std::fprintf(out, "}}]");
    }
    std::fprintf(out, "}}");
  }
  std::fprintf(out, "],\n");
  faces(out, static_cast<int>(top), -2000, -2000, 11, true);
  std::fprintf(out, "\n}}\n");
  return std::fclose(out) == 0 ? 0 : 1;
}
