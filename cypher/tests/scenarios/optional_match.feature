Feature: OPTIONAL MATCH keeps every input row

  Scenario: An empty input gives no rows
    Given an empty graph
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-->(b) RETURN a, b
      """
    Then the result should be empty

  Scenario: A row whose pattern matches nothing comes out with nulls
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'lonely'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[r]->(b) RETURN a.name AS a, r, b
      """
    Then the result should be, in any order:
      | a        | r    | b    |
      | 'lonely' | null | null |

  Scenario: A null start matches nothing and keeps the row
    Given an empty graph
    When executing query:
      """
      OPTIONAL MATCH (a:Nobody) OPTIONAL MATCH (a)-[r]->(b) RETURN a, r, b
      """
    Then the result should be, in any order:
      | a    | r    | b    |
      | null | null | null |

  Scenario: Several matches give one row each
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(:B {name: 'b1'}), (a)-[:T]->(:B {name: 'b2'}), (:A {name: 'c'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) RETURN a.name AS a, b.name AS b
      """
    Then the result should be, in any order:
      | a   | b    |
      | 'a' | 'b1' |
      | 'a' | 'b2' |
      | 'c' | null |

  Scenario: A bound target takes only the relationships to it
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T {id: 1}]->(b:B {name: 'b'}), (a)-[:T {id: 2}]->(:B {name: 'c'})
      """
    When executing query:
      """
      MATCH (a:A), (b:B) OPTIONAL MATCH (a)-[r:T]->(b) RETURN b.name AS b, r.id AS r
      """
    Then the result should be, in any order:
      | b   | r |
      | 'b' | 1 |
      | 'c' | 2 |

  Scenario: A relationship bound in the same pattern is not used again
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[r1]-(x)-[r2]-(y) RETURN a.name AS a, x, y
      """
    Then the result should be, in any order:
      | a   | x    | y    |
      | 'a' | null | null |

  Scenario: A loop read in both directions matches once
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T {id: 7}]->(a)
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[r]-(b) RETURN r.id AS r
      """
    Then the result should be, in any order:
      | r |
      | 7 |

  Scenario: A variable-length optional pattern from zero hops
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[r:T*0..1]->(x) RETURN x.name AS x, size(r) AS hops
      """
    Then the result should be, in any order:
      | x   | hops |
      | 'a' | 0    |
      | 'b' | 1    |

  Scenario: A predicate of the optional pattern that is null drops the match, not the row
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {name: 'a'})-[:T]->(:B {name: 'b'}), (a)-[:T]->(:B {name: 'c', k: 1})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.k = 1 RETURN a.name AS a, b.name AS b
      """
    Then the result should be, in any order:
      | a   | b   |
      | 'a' | 'c' |
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.k = 2 RETURN a.name AS a, b.name AS b
      """
    Then the result should be, in any order:
      | a   | b    |
      | 'a' | null |

  Scenario: A label test on a node bound before
    Given an empty graph
    And having executed:
      """
      CREATE (:A {name: 'a'}), (:B {name: 'b'})
      """
    When executing query:
      """
      MATCH (n) OPTIONAL MATCH (n:A) RETURN n.name AS n
      """
    Then the result should be, in any order:
      | n   |
      | 'a' |
      | 'b' |

  Scenario: An error in the optional pattern fails the query
    Given an empty graph
    And having executed:
      """
      CREATE (a:A)-[:T]->(:B {k: 'x'})
      """
    When executing query:
      """
      MATCH (a:A) OPTIONAL MATCH (a)-[:T]->(b) WHERE b.k - 1 > 0 RETURN b
      """
    Then a TypeError should be raised at runtime: *
