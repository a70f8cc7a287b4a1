/*
 * Holds two fixed page tokens, one per sort order, and recognises either by value; a copied token
 * therefore still counts as initial.
 */
#include "fileprovider/enumerator.h"

namespace fileprovider {

const Page& initial_page_sorted_by_name() {
  static const Page page{'<', 'n', 'a', 'm', 'e', '>'};
  return page;
}
const Page& initial_page_sorted_by_date() {
  static const Page page{'<', 'd', 'a', 't', 'e', '>'};
  return page;
}
bool is_initial_page(const Page& page) {
  return page == initial_page_sorted_by_name() || page == initial_page_sorted_by_date();
}

}  // namespace fileprovider
