Feature: OPTIONAL MATCH of several parts answers with the optimizer on and off

  Scenario: Two comma-separated parts sharing a node
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {id: 1})-[:T]->(:B {id: 2}), (:C {id: 3})-[:T]->(a)
      """
    When executing query:
      """
      OPTIONAL MATCH (a:A)-->(b), (c)-->(a) RETURN a.id AS a, b.id AS b, c.id AS c
      """
    Then the result should be, in any order:
      | a | b | c |
      | 1 | 2 | 3 |

  Scenario: Two parts where one finds nothing give one row of nulls
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {id: 1})-[:T]->(:B {id: 2})
      """
    When executing query:
      """
      OPTIONAL MATCH (a:A)-->(b), (c)-->(a) RETURN a.id AS a, b.id AS b, c.id AS c
      """
    Then the result should be, in any order:
      | a    | b    | c    |
      | null | null | null |

  Scenario: Two parts after a MATCH keep every input row
    Given an empty graph
    And having executed:
      """
      CREATE (a:A {id: 1})-[:T]->(:B {id: 2}), (:C {id: 3})-[:T]->(a), (:A {id: 4})
      """
    When executing query:
      """
      MATCH (x:A) OPTIONAL MATCH (x)-->(b), (c)-->(x) RETURN x.id AS x, b.id AS b, c.id AS c
      """
    Then the result should be, in any order:
      | x | b    | c    |
      | 1 | 2    | 3    |
      | 4 | null | null |

  Scenario: Two parts of which an index answers one
    Given an empty graph
    And having executed:
      """
      CREATE INDEX ON :X(k)
      """
    And having executed:
      """
      CREATE (:S {id: 1}), (:S {id: 2}), (:X {k: 1, id: 10}), (:X {k: 2, id: 20})
      """
    When executing query:
      """
      MATCH (a:S) OPTIONAL MATCH (b:X), (r:X {k: 1}) RETURN a.id AS a, b.id AS b, r.id AS r
      """
    Then the result should be, in any order:
      | a | b  | r  |
      | 1 | 10 | 10 |
      | 1 | 20 | 10 |
      | 2 | 10 | 10 |
      | 2 | 20 | 10 |
    When executing query:
      """
      MATCH (a:S) OPTIONAL MATCH (b:X), (r:X) WHERE r.k > 1 AND b.k = a.id RETURN a.id AS a, b.id AS b, r.id AS r
      """
    Then the result should be, in any order:
      | a | b  | r  |
      | 1 | 10 | 20 |
      | 2 | 20 | 20 |
    When executing query:
      """
      MATCH (a:S) OPTIONAL MATCH (b:X {k: 3}), (r:X) RETURN a.id AS a, b.id AS b, r.id AS r
      """
    Then the result should be, in any order:
      | a | b    | r    |
      | 1 | null | null |
      | 2 | null | null |
